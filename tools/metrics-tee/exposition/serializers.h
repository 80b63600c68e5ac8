// The writers behind the rows of the format table, one file each.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_

#include <memory>

#include "formats.h"

namespace metrics_tee {

// Each starts writing `exposition`, which must outlive the result.
std::unique_ptr<Serialization> start_table(const Exposition& exposition);
std::unique_ptr<Serialization> start_json(const Exposition& exposition);
std::unique_ptr<Serialization> start_prometheus_text(
    const Exposition& exposition);
std::unique_ptr<Serialization> start_openmetrics_text(
    const Exposition& exposition);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_
