// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The libquery-storage authors
#include "tests/service-double/control_channel.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <gio/gunixinputstream.h>

#include "support/std_streams.h"
#include "tools/storage-service/service_loop.h"

namespace query_storage::service_double {

namespace {

// Turns command lines from stdin into calls on the storage server and the fault settings, and
// writes one answer line to stdout for each. The constructor starts an asynchronous read; on_line
// finishes it, hands the text to execute, writes the answer and only then starts the next read, so
// commands run strictly one after another. execute reports failures as text and leaves ending the
// service to on_line, which calls quit_ instead of reading again. Reads complete through the main
// loop, so nothing is handled until it runs.
constexpr const char kStdinName[] = "stdin";

// The peer reads one line per command, so a message must never break one.
// false (reported on stderr) when the line could not be written.
bool write_line(std::string line)
{
    // Replies can carry text from parsers or the bus, so both line-break characters become spaces:
    // "error a\nb" goes out as "error a b" plus the one newline added below.
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line.push_back('\n');
    return std_streams::write_out(line);
}

struct ModeName {
    const char *name;
    Faults::ReplyMode mode;
};

// Names must match the whole argument, so "error-after 2" does not match "error" here and is
// parsed separately by execute.
constexpr ModeName kModes[] = {
    {"normal", Faults::ReplyMode::Normal},
    {"error", Faults::ReplyMode::Error},
    {"wrong-type", Faults::ReplyMode::WrongType},
    {"none", Faults::ReplyMode::None},
};

// Reads text as "WORD N" into *n; false when it is not that.
bool take_count(std::string_view text, std::string_view word, std::uint64_t *n)
{
    // The order of the tests matters: substr throws when its start lies past the end, and a text
    // shorter than word already fails the first comparison. With "after 3" and "after", the first
    // five characters match, the sixth is the space and "3" is left to parse.
    if (text.substr(0, word.size()) != word || text.substr(word.size(), 1) != " ")
        return false;
    return storage_list::parse_decimal(text.substr(word.size() + 1), G_MAXUINT64, n);
}

} // namespace

ControlChannel::ControlChannel(service::StorageServer &server, Faults &faults,
                               std::function<void(int)> quit)
    : server_(server), faults_(faults), quit_(std::move(quit)),
      cancellable_(g_cancellable_new())
{
    // FALSE leaves descriptor 0 open when the stream is destroyed. The data stream takes its own
    // reference, so the local one can be dropped here.
    g_autoptr(GInputStream) stdin_stream = g_unix_input_stream_new(0, FALSE);
    input_.reset(g_data_input_stream_new(stdin_stream));
    read_next();
}

ControlChannel::~ControlChannel()
{
    // Cancelling only requests the end of the read; on_line still has to run to clear reading_.
    // The loop therefore drives the default main context, where other sources that are ready may
    // run too.
    g_cancellable_cancel(cancellable_.get());
    while (reading_)
        g_main_context_iteration(nullptr, TRUE);
}

void ControlChannel::read_next()
{
    // Marks a callback holding a raw pointer to this object as outstanding, which the destructor
    // has to wait for.
    reading_ = true;
    g_data_input_stream_read_line_async(input_.get(), G_PRIORITY_DEFAULT, cancellable_.get(),
                                        on_line, this);
}

void ControlChannel::on_line(GObject *stream, GAsyncResult *result, gpointer data)
{
    auto *self = static_cast<ControlChannel *>(data);
    // Cleared before any return below, the cancelled one included; otherwise the destructor would
    // wait forever.
    self->reading_ = false;

    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    g_autofree char *line = g_data_input_stream_read_line_finish(
        G_DATA_INPUT_STREAM(stream), result, &length, &error);
    // Cancellation comes from the destructor, so this path neither calls quit_ nor starts another
    // read.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    if (error) {
        g_printerr("%s: %s: %s\n", g_get_prgname(), kStdinName, error->message);
        self->quit_(1);
        return;
    }
    // End of input: whoever drove us is gone, so we go too.
    if (!line) {
        self->quit_(0);
        return;
    }

    // A reply that cannot reach the driver ends the service, as a lost
    // driver does.
    if (!write_line(self->execute(std::string_view(line, length))))
        self->quit_(kExitFailure);
    else if (self->exit_requested_)
        self->quit_(0);
    else
        self->read_next();
}

std::string ControlChannel::execute(std::string_view line)
{
    // Only the first space separates: "generate 3 8" gives "generate" and "3 8", and a path given
    // to load may itself contain spaces.
    std::size_t space = line.find(' ');
    std::string_view command = line.substr(0, space);
    std::string_view arg = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Kept apart from arg being empty, so that "calls " with a trailing space counts as having an
    // argument and is refused.
    bool has_arg = space != std::string_view::npos;

    if (command == "load") {
        if (arg.empty())
            return "error load: expected a path";
        storage_list::List list;
        storage_list::ParseError parse_error;
        if (!storage_list::load_file(std::string(arg), &list, &parse_error))
            return "error " + parse_error.to_string();
        // Reached only after the whole file has loaded into the local list, so a failed load
        // leaves the server's current list in place.
        server_.set_list(list);
        return "ok " + std::to_string(server_.list_size());
    }
    if (command == "generate") {
        std::size_t split = arg.find(' ');
        std::size_t n = 0;
        std::size_t len = 0;
        std::string why;
        // Must come before the split is used: npos + 1 wraps to 0, which would pass the whole
        // argument as the length.
        if (split == std::string_view::npos)
            return "error generate: expected N LEN";
        if (!storage_list::parse_generate_size(arg.substr(0, split), arg.substr(split + 1),
                                               &n, &len, &why))
            return "error generate: " + why;
        server_.set_list(storage_list::generate(n, len));
        return "ok " + std::to_string(server_.list_size());
    }
    if (command == "delay") {
        // "MS" or "MS after N".
        const std::size_t split = arg.find(' ');
        std::uint64_t ms = 0;
        std::uint64_t after = 0;
        // "50 after 2" parses as ms 50 and after 2; plain "50" has no split and leaves after at 0.
        // The G_MAXUINT limit keeps the cast to guint below lossless, and no setting changes
        // unless both parts parse.
        if (!storage_list::parse_decimal(arg.substr(0, split), G_MAXUINT, &ms) ||
            (split != std::string_view::npos &&
             !take_count(arg.substr(split + 1), "after", &after)))
            return "error delay: expected MS or MS after N, MS from 0 to " +
                   std::to_string(G_MAXUINT);
        faults_.set_delay(static_cast<guint>(ms), after);
        return "ok";
    }
    if (command == "getall-delay") {
        std::uint64_t ms = 0;
        if (!storage_list::parse_decimal(arg, G_MAXUINT, &ms))
            return "error getall-delay: expected milliseconds from 0 to " +
                   std::to_string(G_MAXUINT);
        faults_.set_get_all_delay(static_cast<guint>(ms));
        return "ok";
    }
    if (command == "reply") {
        for (const ModeName &mode : kModes) {
            if (arg == mode.name) {
                faults_.set_reply_mode(mode.mode);
                return "ok";
            }
        }
        // "error-after N": N more good answers, then errors.
        std::uint64_t n = 0;
        if (take_count(arg, "error-after", &n)) {
            faults_.set_reply_mode(Faults::ReplyMode::Error, n);
            return "ok";
        }
        return "error reply: expected normal, error, error-after N, wrong-type or none";
    }

    // The rest take no argument.
    bool known = command == "hold-replies" || command == "send-held" || command == "release" ||
                 command == "own" || command == "signal" || command == "bad-signal" ||
                 command == "calls" || command == "getall-calls" || command == "exit";
    // Checked for known commands only, so an unknown word with an argument is still reported as
    // unknown.
    if (known && has_arg)
        return "error " + std::string(command) + ": takes no argument";
    std::string why;
    if (command == "hold-replies") {
        faults_.hold_replies();
        return "ok";
    }
    if (command == "send-held")
        return "ok " + std::to_string(faults_.send_held());
    if (command == "release")
        return faults_.release_name(&why) ? "ok" : "error " + why;
    if (command == "own")
        return server_.own(service::kDefaultWaitMs, &why) ? "ok" : "error " + why;
    if (command == "signal")
        return faults_.emit_properties_changed(&why) ? "ok" : "error " + why;
    if (command == "bad-signal")
        return faults_.emit_malformed_properties_changed(&why) ? "ok" : "error " + why;
    if (command == "calls")
        return "calls " + std::to_string(faults_.calls());
    if (command == "getall-calls")
        return "getall-calls " + std::to_string(faults_.get_all_calls());
    if (command == "exit") {
        // Only sets a flag: on_line quits after the "ok" has been written, so the driver gets its
        // answer first.
        exit_requested_ = true;
        return "ok";
    }
    // Also covers a line that starts with a space, since the text before the first space is then
    // empty.
    if (command.empty())
        return "error empty command";
    return "error unknown command: " + std::string(command);
}

} // namespace query_storage::service_double
