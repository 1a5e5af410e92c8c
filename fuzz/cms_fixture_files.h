// The fixture files the CMS harnesses check against: the signed content, bert's certificate and key.
#pragma once
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/bytes.h"

namespace vn::fuzz {

// VARNELO_CMS_FIXTURES is the folder tests/crypto/data, given by scripts/fuzz.
inline Bytes cms_fixture(const char* name) {
    std::ifstream in(std::string(VARNELO_CMS_FIXTURES) + "/" + name, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) std::abort();
    return bytes;
}

}  // namespace vn::fuzz
