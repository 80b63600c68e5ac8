/*
 * Checks header parsing, the choice among media ranges and the gzip stream. The header tests are
 * tables of values and expected results, each run under SCOPED_TRACE so that a failure names its
 * case. The stream test feeds text through gzip_source from a list of pieces, and compares what
 * zlib inflates with the text put in.
 */
#include "net/content_coding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

namespace metrics_tee {
namespace {

TEST(ParseAccept, ReadsRangesParametersAndQualities) {
  // Mixes what the parser has to level out: upper case, a space before a semicolon, a quoted
  // value, and a comma with no space after it.
  const std::optional<std::vector<MediaRange>> ranges = parse_accept(
      "Application/OpenMetrics-Text; version=1.0.0 ;q=0.5, text/plain;"
      "version=\"0.0.4\";q=0.2,*/*;q=0.1");
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 3u);
  EXPECT_EQ((*ranges)[0].type, "application");
  EXPECT_EQ((*ranges)[0].subtype, "openmetrics-text");
  // One parameter, not two: q goes into `quality`.
  ASSERT_EQ((*ranges)[0].parameters.size(), 1u);
  EXPECT_EQ((*ranges)[0].parameters[0].first, "version");
  EXPECT_EQ((*ranges)[0].parameters[0].second, "1.0.0");
  EXPECT_DOUBLE_EQ((*ranges)[0].quality, 0.5);
  EXPECT_EQ((*ranges)[1].parameters[0].second, "0.0.4");
  EXPECT_DOUBLE_EQ((*ranges)[2].quality, 0.1);

  // In order: no slash, a quality above 1, a stray character after the digits, a wildcard type
  // with a fixed subtype, a parameter without "=", and a space inside a token.
  for (const char* bad : {"text", "text/plain;q=2", "text/plain;q=0.5x",
                          "*/plain", "text/plain;version", "te xt/plain"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_accept(bad));
  }
  // An empty value parses, to no ranges; that differs from the nullopt of a value that does not.
  EXPECT_TRUE(parse_accept("")->empty());
}

TEST(QualityOf, TakesTheMostSpecificRangeThatMatches) {
  const MediaOffer offer = {
      "application",
      "openmetrics-text",
      {{"version", {"1.0.0", "0.0.1"}}, {"charset", {"utf-8"}}}};
  const struct {
    const char* accept;
    double want;
  } cases[] = {
      {"application/openmetrics-text", 1},
      {"application/openmetrics-text;version=0.0.1;q=0.7", 0.7},
      {"application/openmetrics-text;version=2.0.0", 0},
      {"application/openmetrics-text;charset=latin1", 0},
      {"application/openmetrics-text;charset=UTF-8;q=0.6", 0.6},
      {"application/openmetrics-text;charset=\"Utf-8\";q=0.4", 0.4},
      {"application/*;q=0.3", 0.3},
      {"*/*;q=0.1", 0.1},
      {"*/*;q=0.1,application/openmetrics-text;q=0", 0},
      {"application/openmetrics-text;q=0.2,"
       "application/openmetrics-text;version=1.0.0;q=0.9",
       0.9},
      {"text/plain", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_DOUBLE_EQ(quality_of(offer, *parse_accept(c.accept)), c.want);
  }
}

// "gzip;q=0, *" is the case to keep: the wildcard must not bring back a coding the client has
// refused by name.
TEST(AcceptsGzip, NeedsAQualityAboveZero) {
  const struct {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"GZIP", true},
      {"gzip;q=0", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"deflate", false},
      {"", false},
      {"identity;q=1, x-gzip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(accepts_gzip(c.header), c.want);
  }
}

// Pieces of a text, one at a time.
class Pieces final : public PieceSource {
 public:
  explicit Pieces(std::vector<std::string> pieces)
      : pieces_(std::move(pieces)) {}
  bool next(std::string& piece) override {
    if (at_ == pieces_.size()) return false;
    piece = pieces_[at_++];
    return true;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

// Inflates into a 1 MiB buffer, round after round, while zlib returns Z_OK. Data cut short ends
// the loop with another code than Z_STREAM_END, so the check after it also proves that the trailer
// was written.
std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  std::string text;
  stream.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int result;
  do {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_NO_FLUSH);
    text.append(out.data(), out.size() - stream.avail_out);
  } while (result == Z_OK);
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&stream);
  return text;
}

TEST(GzipSource, CompressesAnyTextPieceByPiece) {
  // Comes to 1,488,890 bytes, more than the buffer in gunzip() holds, so inflating it takes more
  // than one round.
  std::string large;
  for (int i = 0; i < 100000; ++i)
    large += "series_" + std::to_string(i) + " 1\n";
  const struct {
    const char* what;
    std::vector<std::string> pieces;
  } cases[] = {
      {"nothing", {}},
      {"one piece", {"a 1\n"}},
      {"many small pieces", std::vector<std::string>(1000, "b 2\n")},
      {"one large piece", {large}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want;
    for (const std::string& piece : c.pieces) want += piece;
    const std::unique_ptr<PieceSource> gzip =
        gzip_source(std::make_unique<Pieces>(c.pieces));
    std::string compressed;
    std::string piece;
    while (gzip->next(piece)) {
      // A true result must bring bytes, even where the input has none.
      EXPECT_FALSE(piece.empty());
      compressed += piece;
    }
    EXPECT_EQ(gunzip(compressed), want);
    // Short texts are left out, as the gzip header and trailer alone are 18 bytes, against 4 for
    // "a 1\n".
    if (want.size() > 1000) {
      EXPECT_LT(compressed.size(), want.size() / 4);
    }
  }
}

}  // namespace
}  // namespace metrics_tee
