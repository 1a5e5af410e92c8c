/*
 * Stores first and answers second: a JMAP batch becomes one outbox row and an upload one blob, and
 * the ids in the answer are taken from what the store returned. A failed store is logged and ends
 * in the offline response, so no id goes out for data that was not kept. For a batch, the calls
 * are then read from the same body and answered one by one in their order, without looking at what
 * they would do on a server.
 */
#include "api/offline_writes.h"

#include "common/ascii.h"
#include "state/json_answers.h"
#include "store/blobs.h"
#include "store/outbox.h"
#include "store/response_cache.h"

namespace vn {

namespace {


// The answer to one call of a queued batch: what it creates gets offline ids of the row, what it
// updates is confirmed with null, what it destroys is echoed.
ordered_json queued_call_answer(const json& call, std::int64_t row) {
    std::string name;
    const json* args = nullptr;
    json id = nullptr;
    // A call that is not an array still gets an answer, with an empty name and a null id, so the
    // answers stay one per call.
    if (call.is_array()) {
        if (!call.empty() && call[0].is_string()) name = call[0].get<std::string>();
        if (call.size() >= 2) args = &call[1];
        if (call.size() >= 3) id = call[2];
    }
    ordered_json created = ordered_json::object();
    ordered_json updated = ordered_json::object();
    ordered_json destroyed = ordered_json::array();
    if (args && args->is_object()) {
        if (auto c = args->find("create"); c != args->end() && c->is_object())
            for (const auto& [key, value] : c->items()) {
                // Row 7 and creation key "k1" give "offline-7-k1"; the row number keeps equal keys
                // of different batches apart.
                std::string offline = store::offline_id(row, key);
                ordered_json object;
                object["id"] = offline;
                object["blobId"] = offline;
                object["threadId"] = offline;
                object["size"] = 0;
                created[key] = std::move(object);
            }
        // Only the keys are read; in JMAP, null says the update succeeded with no further changes
        // by the server to report.
        if (auto u = args->find("update"); u != args->end() && u->is_object())
            for (const auto& [key, value] : u->items()) updated[key] = nullptr;
        if (auto d = args->find("destroy"); d != args->end()) destroyed = ordered_json(*d);
    }
    ordered_json answer;
    answer["accountId"] = "offline";
    answer["created"] = std::move(created);
    answer["updated"] = std::move(updated);
    answer["destroyed"] = std::move(destroyed);
    return ordered_json::array({name, std::move(answer), ordered_json(id)});
}

}  // namespace

ApiResponse queue_offline_write(store::OfflineStore& store, std::string_view account, std::string_view path,
                                ByteView body) {
    auto summary = store::outbox_summary_of_request(body);
    auto row = store::queue_outbox_row(store, account, path, body, summary);
    if (!row) {
        store::log_unwritten("queued request", std::unexpected(row.error()));
        return offline_response();
    }
    ordered_json responses = ordered_json::array();
    for (const auto& call : store::jmap_method_calls(body)) responses.push_back(queued_call_answer(call, *row));
    ordered_json out;
    out["methodResponses"] = std::move(responses);
    return json_response(200, out);
}

ApiResponse accept_offline_upload(store::OfflineStore& store, const HeaderPairs& headers, ByteView body) {
    std::string kind = "application/octet-stream";
    // The first Content-Type header wins, whatever the case of its name.
    for (const auto& [name, value] : headers) {
        if (ascii_iequals(name, "content-type")) {
            kind = value;
            break;
        }
    }
    auto id = store::store_offline_blob(store, kind, body);
    if (!id) {
        store::log_unwritten("offline upload", std::unexpected(id.error()));
        return offline_response();
    }
    ordered_json out;
    out["blobId"] = *id;
    out["type"] = kind;
    out["size"] = body.size();
    return json_response(200, out);
}

}  // namespace vn
