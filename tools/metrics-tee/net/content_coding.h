// What a request's Accept and Accept-Encoding headers ask for, and gzip as
// a stream. The transport knows no formats: routes read the media ranges
// and choose; the server compresses what a route allows.

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_CONTENT_CODING_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_CONTENT_CODING_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_pieces.h"

namespace metrics_tee {

// One media range of an Accept header: type and subtype lower-cased ("*"
// for a wildcard), its parameters with lower-cased names and unquoted
// values, and its quality, from 0 to 1.
struct MediaRange {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
  double quality = 1;
};

// The media ranges of an Accept header's value, in order; nothing when it
// does not parse (an empty value has none).
std::optional<std::vector<MediaRange>> parse_accept(std::string_view accept);

// A representation a route can give: its type, subtype and the parameters
// that tell its versions apart, each with the values it takes.
struct MediaOffer {
  std::string_view type;
  std::string_view subtype;
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>>
      parameters;
};

// The quality `ranges` give `offer`: that of the most specific range that
// matches it (type and subtype with parameters, then without, then type/*,
// then */*), or 0 when none does. A range matches only if each of its
// parameters is one the offer knows, with a value it takes, in any case:
// the offer's values are written in lower case.
double quality_of(const MediaOffer& offer,
                  const std::vector<MediaRange>& ranges);

// True when an Accept-Encoding value gives gzip (or, failing that, "*") a
// quality above 0.
bool accepts_gzip(std::string_view accept_encoding);

// `source` compressed with gzip as it is read, piece by piece. Throws
// std::bad_alloc when the compressor cannot be made.
std::unique_ptr<PieceSource> gzip_source(std::unique_ptr<PieceSource> source);

// `text` as a source of one piece.
std::unique_ptr<PieceSource> text_source(
    std::shared_ptr<const std::string> text);

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_CONTENT_CODING_H_
