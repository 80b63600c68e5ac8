// Looking, before any input is read, at the paths a run writes to (-o,
// --state), so that a mistake is found at the start and not after the job.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OUTPUT_PATHS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OUTPUT_PATHS_H_

#include <optional>
#include <string>
#include <vector>

namespace metrics_tee {

// What is wrong with `path`, the file that `option` ("--output") replaces,
// if anything, in words that name both: one of `inputs` ("-" is standard
// input) by any spelling (same device and inode), a kernel file, a folder
// or a socket, or a file whose folder is missing or not writable. A FIFO,
// a device or a path to a standard stream is written in place and passes.
std::optional<std::string> output_path_error(
    const char* option, const std::string& path,
    const std::vector<std::string>& inputs);

// Whether `a` and `b` name one file: the same device and inode, or, for
// files not made yet, the same path once its folder is resolved.
bool same_file(const std::string& a, const std::string& b);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_PROGRAM_OUTPUT_PATHS_H_
