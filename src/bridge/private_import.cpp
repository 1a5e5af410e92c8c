/*
 * Appends uploaded messages to IMAP folders one at a time and sorts the outcomes into created and
 * notCreated by creation id. A failed entry either ends the batch or is recorded while the loop
 * goes on, as entry_failure decides. The new ids and message bytes are left in the batch, which
 * the calls of one request share.
 */
#include "bridge/private_import.h"

#include "common/runtime.h"
#include "state/state.h"
#include "store/blobs.h"

namespace vn::bridge {

asio::awaitable<MethodResult> import_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                    PrivateBatch& batch) {
    // The folder names looked up below come from this map, so it is listed once if still empty.
    if (entry.folder_map.empty())
        if (auto listed = co_await list_private_mailboxes(state, entry); !listed) co_return as_method_result(std::move(listed.error()));

    json created = json::object(), not_created = json::object();
    auto emails = arguments.find("emails");
    if (emails != arguments.end() && emails->is_object())
        for (const auto& [creation_id, item] : emails->items()) {
            std::string blob_id;
            if (item.is_object()) blob_id = json_string(item, "blobId").value_or(std::string());
            auto blob = co_await read_attachment_blob(state, entry, blob_id);
            if (!blob) {
                auto error = entry_failure(batch, entry, std::move(blob.error()));
                if (!error) co_return std::unexpected(std::move(error.error()));
                not_created[creation_id] = std::move(*error);
                continue;
            }
            if (!*blob) {
                not_created[creation_id] = set_error("blobNotFound");
                continue;
            }
            const Bytes& message = **blob;

            std::string folder = "INBOX";
            json keywords;
            if (item.is_object()) {
                // Only the first mailbox id counts; one the map does not know falls back to INBOX.
                if (auto m = item.find("mailboxIds"); m != item.end() && m->is_object() && !m->empty())
                    folder = folder_name_of(entry.folder_map, m->begin().key()).value_or("INBOX");
                if (auto k = item.find("keywords"); k != item.end()) keywords = *k;
            }
            auto id = co_await append_private_message(state, entry, batch, folder, keywords_to_flags(keywords), message);
            if (!id) {
                auto error = entry_failure(batch, entry, std::move(id.error()));
                if (!error) co_return std::unexpected(std::move(error.error()));
                not_created[creation_id] = std::move(*error);
                continue;
            }
            // The message is in the mailbox: an upload left behind only takes room.
            auto remove = [&state, &blob_id] {
                // Runs only after the append succeeded, so a failed import keeps its upload. A
                // failed removal does not change the answer.
                store::log_unwritten("removal of an imported upload", store::delete_offline_blob(*state.store, blob_id));
            };
            co_await run_blocking_here(remove);
            created[creation_id] = {{"blobId", *id}, {"id", *id}, {"size", message.size()},
                                    {"threadId", created_thread_id(*id, folder, message)}};
            batch.created_ids[creation_id] = *id;
            // Must stay last: message refers to these bytes, and the size and thread id above are
            // read from it before the move empties it.
            batch.created_messages[*id] = std::move(**blob);
        }

    co_return json{{"accountId", entry.account.id}, {"created", std::move(created)}, {"newState", "1"},
                   {"notCreated", std::move(not_created)}, {"oldState", "1"}};
}

}  // namespace vn::bridge
