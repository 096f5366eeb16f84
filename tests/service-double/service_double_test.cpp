// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
// storage-service-double where other tests rely on it: its late replies
// (to GetAllStoragesInfo, and to the Properties.GetAll a proxy set-up makes)
// come when its commands say, and a command it cannot read is refused
// rather than taken for another.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "contract/bus_contract.h"
#include "support/glib_ptr.h"
#include "support/main_context.h"
#include "tests/support/bus.h"
#include "tests/support/host.h"
#include "tests/support/paths.h"
#include "tests/support/plugin_test.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace query_storage::test {
namespace {

// Far longer than any wait here: a reply this late never comes in a test.
constexpr int kNeverMs = 600000;
// A delay a test waits out.
constexpr int kDelayMs = 200;

// What the bus tells a caller whose callee left without answering.
const std::string kNoReply = "org.freedesktop.DBus.Error.NoReply";

// The two calls the service can answer late, and the counter of each.
enum class Method { Storages, GetAll };

const char *counter_of(Method method)
{
    return method == Method::Storages ? "calls" : "getall-calls";
}

// One call: "list N" for a GetAllStoragesInfo reply of N storages,
// "properties N" for a GetAll reply of N properties, or the D-Bus error's
// name.
struct Call {
    bool done = false;
    std::string answer;
};

class ServiceDouble : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(service.start({}));
        ASSERT_TRUE(service.serve({make_storage("a", true)}));
        g_autoptr(GError) error = nullptr;
        connection.reset(g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        ASSERT_TRUE(connection) << error->message;
    }

    void TearDown() override
    {
        if (connection)
            g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }

    // Starts a call; its answer arrives through this thread's main context.
    std::shared_ptr<Call> call(Method method = Method::Storages)
    {
        auto call = std::make_shared<Call>();
        const bool storages = method == Method::Storages;
        g_dbus_connection_call(
            connection.get(), bus_contract::kBusName, bus_contract::kObjectPath,
            storages ? bus_contract::kInterfaceName : "org.freedesktop.DBus.Properties",
            storages ? bus_contract::kMethodName : "GetAll",
            storages ? nullptr : g_variant_new("(s)", bus_contract::kInterfaceName),
            G_VARIANT_TYPE(storages ? bus_contract::kReplyType : "(a{sv})"),
            G_DBUS_CALL_FLAGS_NONE, kWaitTimeoutMs, nullptr,
            storages ? on_answer<kListAnswer> : on_answer<kPropertiesAnswer>,
            new std::shared_ptr<Call>(call));
        return call;
    }

    static bool wait(const Call &call)
    {
        return main_context::iterate_until([&call] { return call.done; }, kWaitTimeoutMs);
    }

    // A call, answered within the wait, and its answer; "unanswered" if it
    // was not.
    std::string answer_now(Method method = Method::Storages)
    {
        std::shared_ptr<Call> c = call(method);
        return wait(*c) ? c->answer : "unanswered";
    }

    PrivateBus bus;
    ServiceProcess service;
    glib_ptr::Object<GDBusConnection> connection;

private:
    static constexpr char kListAnswer[] = "list ";
    static constexpr char kPropertiesAnswer[] = "properties ";

    template <const char *head>
    static void on_answer(GObject *source, GAsyncResult *result, gpointer data)
    {
        std::unique_ptr<std::shared_ptr<Call>> owned(static_cast<std::shared_ptr<Call> *>(data));
        Call &call = **owned;
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
            g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
            call.answer = head + std::to_string(g_variant_n_children(list));
        } else {
            g_autofree gchar *name = g_dbus_error_get_remote_error(error);
            call.answer = name ? name : error->message;
        }
        call.done = true;
    }
};

struct LateCase {
    const char *name;
    Method method;
    std::string command; // the knob
    int prompt;          // calls it still answers at once
    std::string answer;  // theirs
};

class LateReply : public ServiceDouble, public ::testing::WithParamInterface<LateCase>
{
};

// The calls the knob spares are answered at once; the next one is not
// answered when it comes: the service leaves before its reply is due.
TEST_P(LateReply, ComesOnlyWhenTheKnobSays)
{
    const LateCase &c = GetParam();
    ASSERT_EQ(service.command(c.command), "ok");
    for (int i = 0; i < c.prompt; ++i)
        EXPECT_EQ(answer_now(c.method), c.answer) << "call " << i + 1;
    std::shared_ptr<Call> late = call(c.method);
    ASSERT_TRUE(service.wait_for_counter(counter_of(c.method), c.prompt + 1, kWaitTimeoutMs));
    ASSERT_TRUE(service.exit());
    ASSERT_TRUE(wait(*late));
    EXPECT_EQ(late->answer, kNoReply);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceDouble, LateReply,
    ::testing::Values(
        LateCase{"Delay", Method::Storages, "delay " + std::to_string(kNeverMs), 0, ""},
        LateCase{"DelayAfterTwo", Method::Storages,
                 "delay " + std::to_string(kNeverMs) + " after 2", 2, "list 1"},
        LateCase{"HoldReplies", Method::Storages, "hold-replies", 0, ""},
        LateCase{"GetAllDelay", Method::GetAll, "getall-delay " + std::to_string(kNeverMs), 0,
                 ""}),
    param_name<LateCase>);

// A delayed reply does come, once its delay has passed; the calls the knob
// spares come before.
class DelayedReply : public ServiceDouble, public ::testing::WithParamInterface<LateCase>
{
};

TEST_P(DelayedReply, ComesAfterItsDelay)
{
    const LateCase &c = GetParam();
    ASSERT_EQ(service.command(c.command), "ok");
    for (int i = 0; i < c.prompt; ++i)
        EXPECT_EQ(answer_now(c.method), c.answer) << "call " << i + 1;
    const gint64 start = g_get_monotonic_time();
    EXPECT_EQ(answer_now(c.method), c.answer);
    EXPECT_GE(g_get_monotonic_time() - start, gint64(kDelayMs) * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceDouble, DelayedReply,
    ::testing::Values(LateCase{"DelayAfterOne", Method::Storages,
                               "delay " + std::to_string(kDelayMs) + " after 1", 1, "list 1"},
                      LateCase{"GetAllDelay", Method::GetAll,
                               "getall-delay " + std::to_string(kDelayMs), 0, "properties 0"}),
    param_name<LateCase>);

// send-held sends the held replies, each with the list its call came with,
// in the order of their calls, and ends the hold.
TEST_F(ServiceDouble, SendHeldSendsTheHeldRepliesInOrderAndEndsTheHold)
{
    ASSERT_TRUE(service.hold_replies());
    std::shared_ptr<Call> first = call();
    ASSERT_TRUE(service.wait_for_counter("calls", 1, kWaitTimeoutMs));
    ASSERT_TRUE(service.serve({make_storage("a", true), make_storage("b", false, 1)}));
    std::shared_ptr<Call> second = call();
    ASSERT_TRUE(service.wait_for_counter("calls", 2, kWaitTimeoutMs));

    ASSERT_EQ(service.send_held(), 2);
    std::vector<const Call *> order;
    ASSERT_TRUE(main_context::iterate_until(
        [&] {
            for (const Call *c : {first.get(), second.get()}) {
                if (c->done && std::find(order.begin(), order.end(), c) == order.end())
                    order.push_back(c);
            }
            return order.size() == 2;
        },
        kWaitTimeoutMs));
    EXPECT_EQ(order, (std::vector<const Call *>{first.get(), second.get()}));
    EXPECT_EQ(first->answer, "list 1");
    EXPECT_EQ(second->answer, "list 2");

    EXPECT_EQ(answer_now(), "list 2");
    EXPECT_EQ(service.send_held(), 0);
}

struct RefusedCase {
    const char *name;
    std::string command;
    std::string answer;
};

class RefusedCommand : public ServiceDouble, public ::testing::WithParamInterface<RefusedCase>
{
};

// A command it cannot read changes nothing: calls are still answered at
// once, and none was counted.
TEST_P(RefusedCommand, IsAnsweredWithAnErrorAndChangesNothing)
{
    const RefusedCase &c = GetParam();
    EXPECT_EQ(service.command(c.command), c.answer);
    EXPECT_EQ(service.calls(), 0);
    EXPECT_EQ(answer_now(), "list 1");
}

const std::string kDelayUsage = "error delay: expected MS or MS after N, MS from 0 to 4294967295";

INSTANTIATE_TEST_SUITE_P(
    ServiceDouble, RefusedCommand,
    ::testing::Values(
        RefusedCase{"DelayTooLong", "delay 4294967296", kDelayUsage},
        RefusedCase{"DelayAfterWithoutN", "delay 100000 after", kDelayUsage},
        RefusedCase{"DelayAfterNotANumber", "delay 100000 after two", kDelayUsage},
        RefusedCase{"DelayBefore", "delay 100000 before 1", kDelayUsage},
        RefusedCase{"HoldRepliesWithArgument", "hold-replies 1",
                    "error hold-replies: takes no argument"},
        RefusedCase{"SendHeldWithArgument", "send-held 1", "error send-held: takes no argument"},
        RefusedCase{"ReplyErrorAfterWithoutN", "reply error-after",
                    "error reply: expected normal, error, error-after N, wrong-type or none"},
        RefusedCase{"Unknown", "release-name", "error unknown command: release-name"}),
    param_name<RefusedCase>);

struct InputEndCase {
    const char *name;
    bool closed_at_start; // else /dev/null: input that ends at once
    int status;
    std::string out, err;
};

class ControlChannelEnd : public ::testing::TestWithParam<InputEndCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()); }
    PrivateBus bus;
};

// The end of its input is its driver gone: it leaves at once, status 0.
// A standard input closed at start is no channel at all: status 2, before
// it reaches the bus.
TEST_P(ControlChannelEnd, EndsTheService)
{
    const InputEndCase &c = GetParam();
    ToolProcess::Setup setup;
    if (c.closed_at_start)
        setup.closed_fds = {0};
    // A bound, not a measure: a service that waits for more input is held
    // for the whole of it.
    ToolRun run = run_tool_with({service_path()}, setup, 10000);
    ASSERT_TRUE(run.exited) << "still running after its input ended";
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceDouble, ControlChannelEnd,
    ::testing::Values(InputEndCase{"EndOfInput", false, 0, "ready\n", ""},
                      InputEndCase{"ClosedAtStart", true, 2, "",
                                   "storage-service-double: standard input is closed: it is the "
                                   "control channel\n"}),
    param_name<InputEndCase>);

// A reply that cannot reach its driver ends the service, saying why.
TEST(ServiceDoubleOutput, ReplyThatCannotBeWrittenEndsIt)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    ToolProcess service;
    ToolProcess::Setup setup;
    setup.stdin_pipe = true;
    ASSERT_TRUE(service.start_with({service_path()}, setup));
    std::string line;
    ASSERT_TRUE(service.read_line(line));
    ASSERT_EQ(line, "ready");
    service.close_stdout();
    ASSERT_TRUE(service.write_stdin("calls\n"));
    ToolRun run = service.finish();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "storage-service-double: write error: Broken pipe\n");
}

// Its standard input is the control channel: it cannot be the list too.
TEST(ServiceDoubleUsage, ListFromStandardInputIsRefused)
{
    ToolRun run = run_tool({service_path(), "--list", "-"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "storage-service-double: --list - cannot be combined with the control channel\n");
}

} // namespace
} // namespace query_storage::test
