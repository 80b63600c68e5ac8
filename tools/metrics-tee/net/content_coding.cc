/*
 * Parses Accept and Accept-Encoding values, and gives text and its gzip form as piece sources.
 * Both parsers cut the value at commas, then each element at semicolons, and leave what follows
 * the first part to read_parameters, which fills a MediaRange. They differ on bad input:
 * parse_accept gives up the whole value, accepts_gzip skips the element. quality_of then weighs
 * the parsed ranges against one offer. GzipSource pulls from the source it owns only when zlib has
 * used up its input, so it holds one input piece and one output piece at a time.
 */
#include "net/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <new>

namespace metrics_tee {

namespace {

// The result is a view into `text` and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a header
// byte above 127 can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// RFC 9110's token characters.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) !=
               std::string_view::npos;
  });
}

// A qvalue: "0", "1", or up to three decimals.
std::optional<double> parse_quality(std::string_view text) {
  // Five characters are the longest form, as in "0.125". The empty check comes first so that
  // text[0] exists.
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) {
    return std::nullopt;
  }
  if (text.size() > 1 && text[1] != '.') return std::nullopt;
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // "1.000" passes and "1.001" does not, so a quality cannot exceed 1.
    if (text[0] == '1' && text[i] != '0') return std::nullopt;
  }
  return std::strtod(std::string(text).c_str(), nullptr);
}

// Splits `text` at `separator`, outside double quotes.
std::vector<std::string_view> split_outside_quotes(std::string_view text,
                                                   char separator) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the string: "a\"b,c" in quotes stays one part.
    if (quoted && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so there is at least one part and callers may read parts[0]
  // unchecked.
  parts.push_back(text.substr(start));
  return parts;
}

// A parameter value: a token, or a quoted string with its escapes undone.
std::optional<std::string> parameter_value(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string value;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      // The bound keeps the closing quote from being taken as an escaped character; a backslash
      // right before it stays in the value as it is.
      if (text[i] == '\\' && i + 2 < text.size()) ++i;
      value += text[i];
    }
    return value;
  }
  if (!is_token(text)) return std::nullopt;
  return std::string(text);
}

// Reads the parameters in `parts` from `first` on into `range`. False when
// one does not parse.
bool read_parameters(const std::vector<std::string_view>& parts,
                     std::size_t first, MediaRange& range) {
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string_view parameter = trim(parts[i]);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string name = lower(trim(parameter.substr(0, equals)));
    const std::optional<std::string> value =
        parameter_value(trim(parameter.substr(equals + 1)));
    if (!is_token(name) || !value) return false;
    // The names are already in lower case, so "Q=0.5" counts too. Reading stops here: in
    // "version=1;q=0.5;x" the version is kept, the quality becomes 0.5 and "x" is not looked at,
    // though it would fail as a parameter.
    if (name == "q") {
      const std::optional<double> quality = parse_quality(*value);
      if (!quality) return false;
      range.quality = *quality;
      // What follows q are accept-extensions, not media type parameters.
      return true;
    }
    range.parameters.emplace_back(name, *value);
  }
  return true;
}

// Gives the whole text once. An empty text gives no piece at all, so a true result comes with
// bytes to send.
class TextSource final : public PieceSource {
 public:
  explicit TextSource(std::shared_ptr<const std::string> text)
      : text_(std::move(text)) {}
  bool next(std::string& piece) override {
    if (done_ || text_->empty()) return false;
    done_ = true;
    piece = *text_;
    return true;
  }

 private:
  std::shared_ptr<const std::string> text_;
  bool done_ = false;
};

// Each call to next() runs deflate until the output buffer is full or the gzip stream has ended,
// so every piece but the last is kOutput bytes long.
class GzipSource final : public PieceSource {
 public:
  explicit GzipSource(std::unique_ptr<PieceSource> source)
      : source_(std::move(source)) {
    // Level 1: most of what gzip saves on metrics text, at a fraction of
    // the time of the default level; 15 + 16 asks for the gzip wrapper.
    if (deflateInit2(&stream_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~GzipSource() override { deflateEnd(&stream_); }
  // A copy would share zlib's state and release it twice.
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  bool next(std::string& piece) override {
    piece.clear();
    while (piece.empty() && !finished_) {
      piece.resize(kOutput);
      stream_.next_out = reinterpret_cast<Bytef*>(piece.data());
      stream_.avail_out = static_cast<uInt>(piece.size());
      while (stream_.avail_out > 0 && !finished_) {
        // input_ may be replaced only once zlib has consumed it, since next_in points into it.
        // When the source ends, input_ is cleared, as the failed call may have left old bytes in
        // it, which would be compressed again.
        if (stream_.avail_in == 0 && !input_done_) {
          input_done_ = !source_->next(input_);
          if (input_done_) input_.clear();
          stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
          stream_.avail_in = static_cast<uInt>(input_.size());
        }
        // Z_FINISH is repeated on later calls until Z_STREAM_END, so a trailer that does not fit
        // this piece goes into the next. A source without pieces still gives a valid gzip stream
        // of nothing.
        const int result =
            deflate(&stream_, input_done_ ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
          finished_ = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
          throw std::bad_alloc();  // deflate fails only for want of memory
        }
      }
      // Drops the unused tail of the buffer. If the stream ended without writing anything more,
      // the piece is empty and next() reports the end.
      piece.resize(piece.size() - stream_.avail_out);
    }
    return !piece.empty();
  }

 private:
  static constexpr std::size_t kOutput = 64 * 1024;

  std::unique_ptr<PieceSource> source_;
  // Zeroed, because deflateInit2 reads the allocator fields: null ones select zlib's own
  // allocator.
  z_stream stream_{};
  std::string input_;
  bool input_done_ = false;
  bool finished_ = false;
};

}  // namespace

// The ranges own their strings, so they may outlive `accept`.
std::optional<std::vector<MediaRange>> parse_accept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  for (std::string_view element : split_outside_quotes(accept, ',')) {
    element = trim(element);
    if (element.empty()) continue;  // empty list elements are allowed
    const std::vector<std::string_view> parts =
        split_outside_quotes(element, ';');
    const std::string_view media = trim(parts[0]);
    const std::size_t slash = media.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    MediaRange range;
    range.type = lower(media.substr(0, slash));
    range.subtype = lower(media.substr(slash + 1));
    if (!is_token(range.type) || !is_token(range.subtype) ||
        (range.type == "*" && range.subtype != "*") ||
        !read_parameters(parts, 1, range)) {
      return std::nullopt;
    }
    ranges.push_back(std::move(range));
  }
  return ranges;
}

double quality_of(const MediaOffer& offer,
                  const std::vector<MediaRange>& ranges) {
  int best = -1;  // how specific the match chosen is
  double quality = 0;
  for (const MediaRange& range : ranges) {
    int specificity;
    if (range.type == "*") {
      specificity = 0;
    } else if (range.type != offer.type) {
      continue;
    } else if (range.subtype == "*") {
      specificity = 1;
    } else if (range.subtype != offer.subtype) {
      continue;
    } else {
      specificity = range.parameters.empty() ? 2 : 3;
    }
    const bool parameters_match =
        std::all_of(range.parameters.begin(), range.parameters.end(),
                    [&](const auto& parameter) {
                      for (const auto& [name, values] : offer.parameters) {
                        if (name != parameter.first) continue;
                        // Offers name their values in lower case; a
                        // charset, for one, is named in any case.
                        const std::string value = lower(parameter.second);
                        return std::find(values.begin(), values.end(), value) !=
                               values.end();
                      }
                      return false;
                    });
    if (!parameters_match || specificity <= best) continue;
    best = specificity;
    quality = range.quality;
  }
  return quality;
}

bool accepts_gzip(std::string_view accept_encoding) {
  // Kept apart from `any`, since a coding named outright outweighs "*" wherever it stands:
  // "gzip;q=0, *" refuses gzip. If a coding is listed twice, the later weight holds.
  std::optional<double> gzip;
  std::optional<double> any;
  for (std::string_view element : split_outside_quotes(accept_encoding, ',')) {
    const std::vector<std::string_view> parts =
        split_outside_quotes(trim(element), ';');
    const std::string coding = lower(trim(parts[0]));
    // Borrowed for its quality alone, which stays 1 when the element has no q.
    MediaRange weight;
    if (coding.empty() || !read_parameters(parts, 1, weight)) continue;
    if (coding == "gzip" || coding == "x-gzip") gzip = weight.quality;
    if (coding == "*") any = weight.quality;
  }
  if (gzip) return *gzip > 0;
  return any.value_or(0) > 0;
}

std::unique_ptr<PieceSource> gzip_source(std::unique_ptr<PieceSource> source) {
  return std::make_unique<GzipSource>(std::move(source));
}

std::unique_ptr<PieceSource> text_source(
    std::shared_ptr<const std::string> text) {
  return std::make_unique<TextSource>(std::move(text));
}

}  // namespace metrics_tee
