/*
 * Answers three fixed GET paths from a map guarded by a mutex, so a test can swap a reply while
 * the server runs; a wrong token is refused before the map is read.
 */
#include "fakes/graph_server.h"

namespace vn::test {

FakeGraphServer::FakeGraphServer(std::string token)
    : server_(FakeVarneloServer::Options{.check_dpop = false}), token_(std::move(token)) {
    for (const char* path : {kRules, kFolders, kCategories}) {
        replies_[path] = FakeReply(200, R"({"value":[]})");
        server_.route("GET", path, [this, p = std::string(path)](const RecordedRequest& r) {
            if (r.header("Authorization") != "Bearer " + token_)
                return FakeReply(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
            // The reply is copied out before the lock is released, so set_reply cannot change it
            // halfway.
            std::lock_guard lock(mutex_);
            return replies_[p];
        });
    }
}

void FakeGraphServer::set_reply(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

}  // namespace vn::test
