// The desktop command dispatcher: every "/app/<command>" request, POST with a JSON body, answered with JSON.
#pragma once
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "api/api_types.h"

namespace vn {

// An unknown path or a method other than POST answers 404 {"error":"not_found"}.
asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body);

}  // namespace vn
