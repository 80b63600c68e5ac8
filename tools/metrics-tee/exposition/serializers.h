// The writers behind the rows of the format table, one file each.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_

#include "exposition.h"
#include "text_writer.h"

namespace metrics_tee {

// Each writes `exposition` into `out` and returns out.finish().
bool write_table(const Exposition& exposition, TextWriter& out);
bool write_json(const Exposition& exposition, TextWriter& out);
bool write_prometheus_text(const Exposition& exposition, TextWriter& out);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_EXPOSITION_SERIALIZERS_H_
