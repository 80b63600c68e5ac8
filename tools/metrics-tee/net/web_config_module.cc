#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "net/web_config.h"

namespace metrics_tee {

namespace {

constexpr char kModule[] = "metrics-tee-web-config.so";

using Reader = bool (*)(const std::string*, WebConfig*, std::string*);

// The folder of the running program, with its slash; empty if unknown.
std::string program_folder() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return "";
  path.resize(static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// The module's reader, loaded once: from beside the program (a build
// tree), from the tool's library folder relative to the program (an
// installed one, at whatever prefix it was installed or moved to), or from
// that folder under the prefix it was built for. Null with `error` said.
Reader reader(std::string& error) {
  static std::mutex mutex;
  static Reader found = nullptr;
  const std::lock_guard<std::mutex> lock(mutex);
  if (found != nullptr) return found;
  const std::string beside = program_folder();
  const std::string relative =
      beside.empty() ? "" : beside + METRICS_TEE_MODULE_RELATIVE_DIR + "/";
  std::string tried;
  for (const std::string& folder :
       {beside, relative, std::string(METRICS_TEE_MODULE_DIR) + "/"}) {
    if (folder.empty()) continue;
    const std::string path = folder + kModule;
    void* const module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      if (!tried.empty()) tried += "; ";
      tried += dlerror();
      continue;
    }
    void* const symbol = dlsym(module, "metrics_tee_read_web_config");
    if (symbol == nullptr) {
      error = path + ": not metrics-tee's web configuration module";
      return nullptr;
    }
    std::memcpy(&found, &symbol, sizeof found);
    return found;
  }
  error = "cannot load the web configuration module (" + tried + ")";
  return nullptr;
}

}  // namespace

std::optional<WebConfig> load_web_config(const std::string& path,
                                         std::string& error) {
  const Reader read = reader(error);
  if (read == nullptr) return std::nullopt;
  WebConfig config;
  if (!read(&path, &config, &error)) return std::nullopt;
  return config;
}

}  // namespace metrics_tee
