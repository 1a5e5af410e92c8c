// Answers to local API requests that the server did not answer, made from what the offline store holds.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/json.h"
#include "store/offline_store.h"

namespace vn {

// The marker on answers built from cached data.
inline constexpr std::string_view kOfflineHeader = "x-varnelo-offline";

// Always an answer: a kept answer, an emulated JMAP answer, a queued write, an offline upload, or 503
// {"error":"offline"}. `failure` says why the server gave no answer. The store work runs on the
// blocking pool.
asio::awaitable<ApiResponse> answer_offline(std::shared_ptr<State> state, std::string account, std::string method,
                                            std::string path, std::string request_hash, bool cacheable,
                                            HeaderPairs headers, Bytes body, std::string failure);

// The same decision, on the calling thread.
ApiResponse answer_offline_now(store::OfflineStore& store, std::string_view account, std::string_view method,
                               std::string_view path, std::string_view request_hash, bool cacheable,
                               const HeaderPairs& headers, ByteView body, std::string_view failure);

// Keeps a server's answer in the response cache without holding up the request: the write is queued
// (see queue_cache_put) and done on the blocking pool, while the answer goes out. True when the queue is
// past its bound: the caller must then await relieve_cache_writes before answering, so that answers that
// come faster than they can be written wait instead of piling up. With `still_wanted`, the write is done
// only when it says yes under the store's lock.
bool keep_answer(const std::shared_ptr<store::OfflineStore>& store, const std::string& account,
                 const std::string& request_hash, const ApiResponse& answer, std::function<bool()> still_wanted = {});
// The oldest waiting cache writes done on the blocking pool until the queue is within its bound.
asio::awaitable<void> relieve_cache_writes(std::shared_ptr<store::OfflineStore> store);

// [name, {"accountId":"offline","list":[],"notFound":ids}, call id] for each "EmailSubmission/get" call.
json empty_offline_get_answers(const std::vector<json>& calls);

}  // namespace vn
