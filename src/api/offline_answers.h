// Answers to local API requests that the server did not answer, made from what the offline store holds.
#pragma once
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/api_types.h"

namespace vn {

// Always an answer: a kept answer, an emulated JMAP answer, a queued write, an offline upload, or 503
// {"error":"offline"}. `failure` says why the server gave no answer.
asio::awaitable<ApiResponse> answer_offline(std::shared_ptr<State> state, std::string account, std::string method,
                                            std::string path, std::string request_hash, bool cacheable,
                                            HeaderPairs headers, Bytes body, std::string failure);

}  // namespace vn
