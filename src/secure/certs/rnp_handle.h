// Owns one RNP handle and destroys it with its function.
#pragma once
#include <rnp/rnp.h>

#include <string>

namespace vn::secure {

template <class T, rnp_result_t (*Destroy)(T)>
struct RnpHandle {
    T h = nullptr;
    RnpHandle() = default;
    RnpHandle(const RnpHandle&) = delete;
    RnpHandle& operator=(const RnpHandle&) = delete;
    ~RnpHandle() {
        if (h) Destroy(h);
    }
};

// A library text as std::string, its buffer released.
inline std::string rnp_take_text(char* s) {
    std::string out = s ? s : "";
    rnp_buffer_destroy(s);
    return out;
}

}  // namespace vn::secure
