// One send call from request to started program: the job folder with the copies and "job.json",
// then varnelo-mail. Returns Simple MAPI result codes.
#pragma once

#include <cstdint>

#include "mapi_job.h"
#include "mapi_platform.h"

namespace varnelo::mapi {

struct WrittenJob {
    std::uint32_t result = 0;  // 0, or the failure's result code
    NativePath job_file;       // set when result is 0
};

WrittenJob write_job(const MapiRequest& request, std::uint64_t pid, std::uint64_t nanos);
std::uint32_t submit_mapi_job(const MapiRequest& request);

}  // namespace varnelo::mapi
