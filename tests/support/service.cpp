// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/support/service.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace query_storage::test {

namespace {

// Drives a storage service in a child process by writing one command line to its stdin and reading
// one answer line from its stdout. start() must have seen "ready" before commands make sense;
// after that nearly every method formats a command, passes it through command() and compares the
// answer, with counter() parsing those that carry a number. Every way of ending the child goes
// through reap(), which also closes both pipes. This bound limits each wait for an answer and for
// the child's end.
constexpr int kReplyTimeoutMs = 20000;

} // namespace

// The ignored fields follow from variant, so a mix-up of fields shows. Variant 1 gives "uuid-1",
// "/media/1" and "vfat", and of the flags after the first only 2 and 5 are true, as (1 + 2) and (1
// + 5) divide by 3.
Storage make_storage(const std::string &text, bool flag, int variant)
{
    Storage s;
    s.strings = {text, "uuid-" + std::to_string(variant), "/media/" + std::to_string(variant),
                 variant % 2 ? "vfat" : "ext4"};
    s.flags[0] = flag;
    for (size_t i = 1; i < s.flags.size(); ++i)
        s.flags[i] = ((variant + int(i)) % 3) == 0;
    return s;
}

std::string format_list(const std::vector<Storage> &list)
{
    std::string out;
    for (const Storage &s : list)
        out += storage_list::format_line(s) + "\n";
    return out;
}

ServiceProcess::~ServiceProcess()
{
    // Asks with SIGTERM first; reap() resorts to SIGKILL only if the bound passes.
    if (running()) {
        child_.signal(SIGTERM);
        reap();
    }
    remove_tree(list_dir_);
}

bool ServiceProcess::start(const std::vector<std::string> &extra_args)
{
    // extra_args may be extra_args_ itself.
    extra_args_ = std::vector<std::string>(extra_args);
    std::string program = service_path();
    if (program.empty()) {
        std::fprintf(stderr, "service: set QUERY_STORAGE_SERVICE to a storage-service-double "
                             "this machine can run (the native build's)\n");
        return false;
    }
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    ChildProcess::Options options;
    options.stdin_pipe = options.stdout_pipe = true;
    // Keeps a crashed or killed test run from leaving the service behind.
    options.die_with_parent = true;
    if (!child_.start(argv, options)) {
        std::fprintf(stderr, "service: cannot start %s\n", program.c_str());
        return false;
    }

    std::string line;
    if (!read_line(child_.out().get(), line, kReplyTimeoutMs) || line != "ready") {
        // Its own message, if any, is on the shared stderr already; say
        // which way the start failed. A child that has exited by itself
        // reports its status through the SIGKILL's wait.
        child_.stop(0, SIGKILL);
        // SIGKILL with no grace settles the child's fate, so the status is final here and tells an
        // exit of its own from this kill.
        const int status = child_.wait_status();
        reap();
        // SIGKILL itself is left out of the signal case because it is normally the one sent just
        // above; what was read then decides between silence and a wrong first line.
        if (WIFEXITED(status))
            std::fprintf(stderr, "service: %s exited with status %d before it was ready\n",
                         program.c_str(), WEXITSTATUS(status));
        else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
            std::fprintf(stderr, "service: %s ended by signal %d before it was ready\n",
                         program.c_str(), WTERMSIG(status));
        else if (line.empty())
            std::fprintf(stderr, "service: %s not ready within %d ms\n", program.c_str(),
                         kReplyTimeoutMs);
        else
            std::fprintf(stderr, "service: not ready (said \"%s\")\n", line.c_str());
        return false;
    }
    return true;
}

// Failures come back as text too, so callers need only compare with the answer they expect: "not
// running" also covers a failed write, and neither text equals an "ok" answer.
std::string ServiceProcess::command(const std::string &line)
{
    if (!running() || !write_all(child_.in().get(), line + "\n"))
        return "not running";
    std::string answer;
    if (!read_line(child_.out().get(), answer, kReplyTimeoutMs))
        return "timeout";
    return answer;
}

bool ServiceProcess::serve(const std::vector<Storage> &list)
{
    if (list_dir_.empty())
        list_dir_ = make_temp_dir("query-storage-list");
    // Each load gets a new file, list-1, then list-2, so a list written earlier is never
    // overwritten. The directory is made on first use and lives until the destructor.
    std::string path = list_dir_ + "/list-" + std::to_string(++lists_written_);
    std::string text = format_list(list);
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), &error)) {
        std::fprintf(stderr, "service: %s\n", error->message);
        return false;
    }
    std::string answer = command("load " + path);
    // The service must confirm the number of elements it read: for three storages only "ok 3"
    // passes.
    if (answer != "ok " + std::to_string(list.size())) {
        std::fprintf(stderr, "service: load answered \"%s\"\n", answer.c_str());
        return false;
    }
    return true;
}

bool ServiceProcess::generate(int count, int length)
{
    return command("generate " + std::to_string(count) + " " + std::to_string(length)) ==
           "ok " + std::to_string(count);
}

bool ServiceProcess::set_delay(int ms, int after)
{
    // set_delay(500, 2) sends "delay 500 after 2"; with after at 0 the suffix is dropped and
    // "delay 500" is sent.
    std::string line = "delay " + std::to_string(ms);
    if (after > 0)
        line += " after " + std::to_string(after);
    return command(line) == "ok";
}

bool ServiceProcess::hold_replies()
{
    return command("hold-replies") == "ok";
}

int ServiceProcess::send_held()
{
    // The number sent follows "ok", so "ok 3" returns 3.
    return counter("send-held", "ok");
}

bool ServiceProcess::set_get_all_delay(int ms)
{
    return command("getall-delay " + std::to_string(ms)) == "ok";
}

bool ServiceProcess::set_reply(const std::string &mode)
{
    return command("reply " + mode) == "ok";
}

bool ServiceProcess::release_name()
{
    return command("release") == "ok";
}

bool ServiceProcess::own_name()
{
    return command("own") == "ok";
}

bool ServiceProcess::emit_signal()
{
    return command("signal") == "ok";
}

// The N of the service's answer "HEAD N" to command, or -1.
int ServiceProcess::counter(const std::string &command_line, const std::string &head_word)
{
    std::string answer = command(command_line);
    // The space belongs to the head, so a longer word that merely begins with head_word does not
    // match; "timeout" and "not running" fail here as well.
    const std::string head = head_word + " ";
    if (answer.compare(0, head.size(), head) != 0)
        return -1;
    char *end = nullptr;
    long n = std::strtol(answer.c_str() + head.size(), &end, 10);
    // Trailing text, a negative number or one beyond int gives -1. "calls 12" is parsed from
    // offset 6 and returns 12.
    return (*end == '\0' && n >= 0 && n <= INT_MAX) ? int(n) : -1;
}

int ServiceProcess::calls()
{
    return counter("calls", "calls");
}

bool ServiceProcess::wait_for_counter(const std::string &name, int n, int timeout_ms)
{
    // The monotonic clock counts microseconds; widening before the multiplication keeps a long
    // timeout from overflowing int.
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // There is no sleep, as each round trip to the service paces the loop. The deadline is checked
    // between requests only, so a slow answer can overrun it, and a timeout of 0 returns false
    // without asking.
    while (g_get_monotonic_time() < deadline) {
        int value = counter(name, name);
        if (value < 0)
            return false;
        if (value >= n)
            return true;
    }
    return false;
}

bool ServiceProcess::exit()
{
    bool ok = command("exit") == "ok";
    // reap() stands first so that the child is collected and the pipes closed even when the answer
    // was not "ok".
    return reap() && ok;
}

void ServiceProcess::kill_hard()
{
    if (running()) {
        child_.signal(SIGKILL);
        reap();
    }
}

bool ServiceProcess::reap()
{
    bool ended = true;
    // A child that has already ended skips the wait, so reap() then only closes the pipes and
    // returns true.
    if (running() && !child_.wait(kReplyTimeoutMs)) {
        // Bounded: a service that does not end is killed.
        std::fprintf(stderr, "service: pid %d did not end within %d ms; killed\n",
                     int(child_.pid()), kReplyTimeoutMs);
        child_.stop(0, SIGKILL);
        ended = false;
    }
    // Closed only after the child has ended, so that end of input on its stdin cannot be what
    // ended it.
    child_.in().reset();
    child_.out().reset();
    return ended;
}

} // namespace query_storage::test
