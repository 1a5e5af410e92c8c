// A fake Microsoft Graph over TLS for the settings import: the inbox rules, the folder listing and the
// categories below "/v1.0/me/", each answer set by the test. A request without the expected bearer
// token gets Graph's 401 with a JSON error body.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "fakes/varnelo_server.h"

namespace vn::test {

class FakeGraphServer {
public:
    static constexpr const char* kRules = "/v1.0/me/mailFolders/inbox/messageRules";
    static constexpr const char* kFolders = "/v1.0/me/mailFolders";
    static constexpr const char* kCategories = "/v1.0/me/outlook/masterCategories";

    explicit FakeGraphServer(std::string token);
    bool ok() const { return server_.ok(); }
    const std::string& error() const { return server_.error(); }
    std::string url() const { return server_.url(); }
    std::string ca_file() const { return server_.ca_file().string(); }

    // The answer of one of the three paths (default 200 {"value":[]}).
    void set_reply(const std::string& path, FakeReply reply);
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    FakeVarneloServer server_;
    std::string token_;
    mutable std::mutex mutex_;
    std::map<std::string, FakeReply> replies_;
};

}  // namespace vn::test
