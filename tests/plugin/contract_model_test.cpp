// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// Random storage lists and random sequences of queries and service changes,
// each step checked against a small model of the plug-in's contract: the
// answer, the calls the service received, the cached count and the lines
// logged.
//
// QUERY_STORAGE_MODEL_SEED replaces every case's seed and
// QUERY_STORAGE_MODEL_STEPS the number of steps, e.g. to replay a failure
// (the seed and the failing step are part of the failure message).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <syslog.h>

#include "support/main_context.h"
#include "tests/support/plugin_test.h"

namespace query_storage::test {
namespace {

constexpr int kDefaultSteps = 2000;
constexpr size_t kMaxStorages = 200;

// The same numbers on every platform, which the standard distributions do
// not promise.
class Random
{
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t next()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
    bool percent(uint32_t p) { return below(100) < p; }
    template <typename T, size_t N> const T &pick(const T (&items)[N]) { return items[below(N)]; }

private:
    uint64_t state_;
};

// Pieces a text is made of: what a formatting or escaping mistake would
// show (format directives, backslashes, the list file's escaped
// characters) and multi-byte UTF-8.
const char *const kPieces[] = {
    "%s", "%n", "%%", "%s%n%%", "%d", "%x", "%1$s", "%*s", "100%", "%",
    "\\", "\\\\", "\\n", "\\t", "\\#", "\t", "\n", "\r", "\x01", "\x7f",
    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x92\xbe", "\xe6\x97\xa5\xe6\x9c\xac",
    " ", "\"", "'", "<&>", ";|`$()", "{}[]", "#", "sd0", "/media/usb0", "Card",
};
const char kPunctuation[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

std::string random_pieces(Random &random, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += random.pick(kPieces);
    return text;
}

std::string random_text(Random &random)
{
    std::string text;
    uint32_t kind = random.below(100);
    if (kind < 10) {
        // empty
    } else if (kind < 15) {
        const size_t length = 1024 + random.below(3 * 1024 + 1);
        while (text.size() < length)
            text += random.pick(kPieces);
    } else if (kind < 30) {
        for (size_t n = 1 + random.below(16); n > 0; --n)
            text.push_back(kPunctuation[random.below(sizeof kPunctuation - 1)]);
    } else {
        text = random_pieces(random, 1 + random.below(8));
    }
    return text;
}

std::vector<Storage> random_list(Random &random)
{
    // Short lists are the interesting ones; long ones still come up.
    const size_t n = random.percent(20) ? random.below(kMaxStorages + 1) : random.below(6);
    std::vector<Storage> list(n);
    for (Storage &s : list) {
        s.strings[0] = random_text(random);
        for (size_t i = 1; i < s.strings.size(); ++i)
            s.strings[i] = random_pieces(random, random.below(3));
        for (bool &flag : s.flags)
            flag = random.percent(50);
    }
    return list;
}

int32_t random_type(Random &random)
{
    static const int32_t kOthers[] = {0, 1, 32, 63, 65, 128, 0x40 | 0x80, -1, -64,
                                      INT32_MIN, INT32_MAX};
    if (random.percent(85))
        return VOQ_STORAGE_MEDIA;
    if (random.percent(50))
        return random.pick(kOthers);
    int32_t type = int32_t(uint32_t(random.next()));
    return type == VOQ_STORAGE_MEDIA ? 0 : type;
}

enum class Reply { Normal, Error, WrongType };
const char *const kReplyCommand[] = {"normal", "error", "wrong-type"};

// The service as the test drives it and the plug-in as its contract says.
struct Model {
    // The service
    bool running = false;
    bool owned = false;
    std::vector<Storage> list;
    Reply reply = Reply::Normal;
    int calls = 0; // GetAllStoragesInfo calls the running process received

    // The plug-in
    bool seen = false;  // the name was ever seen
    bool proxy = false; // the name is there now (and the proxy with it)
    int cached = 0;     // 0: empty

    // One list fetch: the length of the list, or -1.
    int fetch(std::vector<LogLine> &log)
    {
        if (!proxy) {
            if (seen)
                log.push_back(kProxyDownLine);
            return -1;
        }
        ++calls;
        switch (reply) {
        case Reply::Error:
            log.push_back(kErrorReplyLine);
            return -1;
        case Reply::WrongType: // rejected before decoding, silently
            return -1;
        case Reply::Normal:
            break;
        }
        return int(list.size());
    }

    // Entry 4. A successful count is cached; 0 is the empty value.
    int count(int32_t type, std::vector<LogLine> &log)
    {
        if (type != VOQ_STORAGE_MEDIA)
            return 0;
        if (cached)
            return cached;
        int n = fetch(log);
        if (n > 0)
            cached = n;
        return n;
    }

    // Entry 3: the count as a mask.
    uint32_t types(std::vector<LogLine> &log)
    {
        int n = count(VOQ_STORAGE_MEDIA, log);
        return n == 0 ? 0u : n > 0 ? 0x40u : 0x80000040u;
    }

    // Entry 6: a fresh list, then the count; a count that disagrees with
    // the list, or a failed fetch, empties the cache.
    int values(int32_t type, std::vector<LogLine> &log)
    {
        if (type != VOQ_STORAGE_MEDIA)
            return 0;
        int n = fetch(log);
        if (n < 0) {
            cached = 0;
            return -1;
        }
        if (count(VOQ_STORAGE_MEDIA, log) != n)
            cached = 0;
        return n;
    }

    void appear(std::vector<LogLine> &log)
    {
        log.push_back(kAppearedLine);
        seen = true;
        proxy = true;
    }

    void vanish(std::vector<LogLine> &log)
    {
        log.push_back(seen ? kLostLine : kNoNameLine);
        proxy = false;
        cached = 0;
    }

    std::string describe() const
    {
        std::string s = !running ? "service down" : owned ? "service up" : "name released";
        s += ", " + std::to_string(list.size()) + " storages, reply " +
             kReplyCommand[int(reply)] + ", cached " + std::to_string(cached);
        return s;
    }
};

enum class Op { Count, Types, Values, Serve, SetReply, Release, Own, Exit, Start };

struct OpWeight {
    Op op;
    uint32_t weight;
};

// Queries dominate; the service changes often enough to reach every state.
const OpWeight kOps[] = {
    {Op::Count, 20}, {Op::Types, 10}, {Op::Values, 20}, {Op::Serve, 12}, {Op::SetReply, 10},
    {Op::Release, 4}, {Op::Own, 8},   {Op::Exit, 3},    {Op::Start, 8},
};

bool applicable(Op op, const Model &m)
{
    switch (op) {
    case Op::Count:
    case Op::Types:
    case Op::Values:
        return true;
    case Op::Serve:
    case Op::SetReply:
    case Op::Exit:
        return m.running;
    case Op::Release:
        return m.running && m.owned;
    case Op::Own:
        return m.running && !m.owned;
    case Op::Start:
        return !m.running;
    }
    return false;
}

Op random_op(Random &random, const Model &m)
{
    uint32_t total = 0;
    for (const OpWeight &o : kOps)
        total += applicable(o.op, m) ? o.weight : 0;
    uint32_t r = random.below(total);
    for (const OpWeight &o : kOps) {
        if (!applicable(o.op, m))
            continue;
        if (r < o.weight)
            return o.op;
        r -= o.weight;
    }
    return Op::Count;
}

uint64_t env_number(const char *name, uint64_t fallback)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    return std::strtoull(value, nullptr, 0);
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%" PRIx32, value);
    return text;
}

struct Scenario {
    const char *name;
    bool service_at_start;
    uint64_t seed;
};

void PrintTo(const Scenario &scenario, std::ostream *out)
{
    *out << scenario.name;
}

class ContractModel : public PluginTest, public ::testing::WithParamInterface<Scenario>
{
protected:
    // Carries out one step on the real plug-in and service and on the
    // model, and compares.
    void step(Op op, Random &random)
    {
        std::vector<LogLine> expected;
        switch (op) {
        case Op::Count: {
            int32_t type = random_type(random);
            trace_ = "count, type " + std::to_string(type);
            EXPECT_EQ(api().get_nr_of_sync(type, kQueryTimeoutMs), model_.count(type, expected));
            break;
        }
        case Op::Types:
            trace_ = "types";
            EXPECT_EQ(hex(api().get_types_sync(kQueryTimeoutMs)), hex(model_.types(expected)));
            break;
        case Op::Values: {
            int32_t type = random_type(random);
            trace_ = "values, type " + std::to_string(type);
            Values v = plugin->values(type, kQueryTimeoutMs);
            int n = model_.values(type, expected);
            EXPECT_EQ(v.result, n);
            EXPECT_EQ(v.written, type == VOQ_STORAGE_MEDIA && n >= 0);
            if (v.written && n >= 0) {
                EXPECT_TRUE(records_match(v.records, model_.list));
            }
            break;
        }
        case Op::Serve:
            model_.list = random_list(random);
            trace_ = "serve " + std::to_string(model_.list.size()) + " storages";
            ASSERT_TRUE(service.serve(model_.list));
            break;
        case Op::SetReply:
            model_.reply = Reply(random.below(3));
            trace_ = std::string("reply ") + kReplyCommand[int(model_.reply)];
            ASSERT_TRUE(service.set_reply(kReplyCommand[int(model_.reply)]));
            break;
        case Op::Release:
            trace_ = "release";
            ASSERT_TRUE(service.release_name());
            model_.owned = false;
            model_.vanish(expected);
            break;
        case Op::Own:
            trace_ = "own";
            ASSERT_TRUE(service.own_name());
            model_.owned = true;
            model_.appear(expected);
            break;
        case Op::Exit:
            trace_ = "exit";
            ASSERT_TRUE(service.exit());
            if (model_.owned)
                model_.vanish(expected);
            // A new process starts with an empty list, normal replies, no calls.
            model_.running = model_.owned = false;
            model_.list.clear();
            model_.reply = Reply::Normal;
            model_.calls = 0;
            break;
        case Op::Start:
            trace_ = "start";
            ASSERT_TRUE(service.start());
            model_.running = model_.owned = true;
            model_.appear(expected);
            break;
        }

        // A change of the name is over once its line is in; the barrier
        // then shows that nothing else came.
        if (op == Op::Release || op == Op::Own || op == Op::Exit || op == Op::Start) {
            if (!expected.empty()) {
                EXPECT_TRUE(wait_for_log(expected.back().format.c_str()));
            }
            bus_barrier();
        }
        EXPECT_EQ(log(), expected);
        if (model_.running) {
            EXPECT_EQ(service.calls(), model_.calls);
        }
    }

    Model model_;
    std::string trace_;
};

TEST_P(ContractModel, RandomStepsFollowTheModel)
{
    const Scenario &scenario = GetParam();
    const uint64_t seed = env_number("QUERY_STORAGE_MODEL_SEED", scenario.seed);
    const uint64_t steps = env_number("QUERY_STORAGE_MODEL_STEPS", kDefaultSteps);
    std::printf("model: seed %" PRIu64 ", %" PRIu64 " steps\n", seed, steps);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUERY_STORAGE_MODEL_SEED)");
    Random random(seed);

    std::vector<LogLine> expected;
    if (scenario.service_at_start) {
        model_.list = random_list(random);
        init_with_service(model_.list);
        model_.running = model_.owned = true;
        model_.appear(expected);
    } else {
        init_absent();
        model_.vanish(expected);
    }
    if (HasFatalFailure())
        return;
    bus_barrier();
    ASSERT_EQ(log(), expected);

    std::deque<std::string> recent;
    for (uint64_t i = 1; i <= steps; ++i) {
        main_context::iterate_pending();
        clear_log();
        const std::string before = model_.describe();
        const Op op = random_op(random, model_);
        trace_.clear();
        {
            SCOPED_TRACE("step " + std::to_string(i) + " [" + before + "]");
            step(op, random);
            recent.push_back(std::to_string(i) + ": " + trace_ + " [" + before + "]");
            if (recent.size() > 12)
                recent.pop_front();
            if (HasFailure()) {
                std::string history;
                for (const std::string &line : recent)
                    history += "\n  " + line;
                ADD_FAILURE() << "the model and the plug-in parted at step " << i << " ("
                              << trace_ << "); the last steps:" << history;
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ContractModel,
    ::testing::Values(Scenario{"ServiceUpAtStartSeed1", true, 1},
                      Scenario{"ServiceAbsentAtStartSeed2", false, 2},
                      Scenario{"ServiceUpAtStartSeed3", true, 3}),
    param_name<Scenario>);

} // namespace
} // namespace query_storage::test
