#include "api/offline_answers.h"

#include "api/json_answers.h"

namespace vn {

// The cache, the emulated JMAP answers, the queued writes and the offline uploads are not built yet:
// every request the server did not answer gets the last of the offline answers.
asio::awaitable<ApiResponse> answer_offline(std::shared_ptr<State>, std::string, std::string, std::string, std::string,
                                            bool, HeaderPairs, Bytes, std::string) {
    co_return json_response_text(503, R"({"error":"offline"})");
}

}  // namespace vn
