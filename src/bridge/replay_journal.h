// What the replay of a queued private batch has done so far, kept in its outbox row: each step that
// leaves a trace (a message stored, a mail handed to the SMTP server) is written down before the next
// one starts, so that a replay cut short (the program killed) resumes after it and never sends twice.
#pragma once
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/json.h"

namespace vn::bridge {

// The members of `progress`:
//   "done"        the number of calls finished, whose responses are the first of "responses";
//   "responses"   the method responses so far;
//   "createdIds"  creation id to email id, of the messages stored so far;
//   "changes"     when the submission of call "done" answered but the changes it asked for (the move
//                 into Sent) are still to be made: their Email/set arguments;
//   "sent"        within the submission of call "done": creation id to {"created", "emailId"} of each
//                 mail the SMTP server accepted;
//   "unsure"      within that submission: the creation ids whose message may have reached the server
//                 without its answer arriving.
struct ReplayJournal {
    json progress = json::object();
    // Commits the progress text to the row; blocking; true once written.
    std::function<bool(const std::string&)> write;
};

// Writes the journal's progress (off the scheduler); true once committed.
asio::awaitable<bool> save_replay_progress(ReplayJournal& journal);

// The text a submission answers for a mail whose sending was cut short where it may have gone out.
inline constexpr const char* kSendingUnsure =
    "Der Versand brach ab, die Mail ging vielleicht schon hinaus; sie wird nicht noch einmal gesendet.";

}  // namespace vn::bridge
