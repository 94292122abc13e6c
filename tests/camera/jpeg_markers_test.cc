#include "camera/jpeg.h"

#include <gtest/gtest.h>

#include "peers/host/pictures.h"

namespace pelio::camera {
namespace {

using peers::JpegForm;

plat::Bytes fixture(JpegForm form, int w = 64, int h = 48) {
  return peers::encodeJpeg(peers::movingPicture(w, h, 3), w, h, form);
}

size_t find(const plat::Bytes& f, uint8_t code) {
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == code) return i;
  }
  return std::string::npos;
}

TEST(Jpeg, StandardTablesSegment) {
  const plat::Bytes& dht = JPEG::standardDHT();
  ASSERT_EQ(dht.size(), 420u);
  EXPECT_EQ(dht[0], 0xFF);
  EXPECT_EQ(dht[1], 0xC4);
  EXPECT_EQ(dht[2], 0x01);
  EXPECT_EQ(dht[3], 0xA2);
  // The four class-and-identifier bytes sit where the counts say.
  EXPECT_EQ(dht[4], 0x00);
  EXPECT_EQ(dht[4 + 17 + 12], 0x10);
  EXPECT_EQ(dht[4 + 2 * 17 + 12 + 162], 0x01);
  EXPECT_EQ(dht[4 + 3 * 17 + 2 * 12 + 162], 0x11);
}

TEST(Jpeg, FileWithTablesPassesUnchanged) {
  plat::Bytes f = fixture(JpegForm::baseline420);
  ASSERT_NE(find(f, 0xC4), std::string::npos);
  EXPECT_EQ(JPEG::withHuffmanTables(f), f);
}

TEST(Jpeg, TablesGoRightBeforeTheFirstFrameMarker) {
  plat::Bytes f = fixture(JpegForm::noHuffmanTables);
  ASSERT_EQ(find(f, 0xC4), std::string::npos);
  size_t sof = find(f, 0xC0);
  plat::Bytes out = JPEG::withHuffmanTables(f);
  ASSERT_EQ(out.size(), f.size() + 420);
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + sof, out.begin()));
  EXPECT_TRUE(std::equal(JPEG::standardDHT().begin(), JPEG::standardDHT().end(), out.begin() + sof));
  EXPECT_TRUE(std::equal(f.begin() + sof, f.end(), out.begin() + sof + 420));
}

TEST(Jpeg, TablesGoBeforeTheScanWhenNoFrameMarkerPrecedesIt) {
  // SOI, an APP0 segment of length 4, then SOS.
  plat::Bytes f = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xDA, 0x00, 0x02, 0x11};
  plat::Bytes out = JPEG::withHuffmanTables(f);
  ASSERT_EQ(out.size(), f.size() + 420);
  EXPECT_EQ(out[8], 0xFF);
  EXPECT_EQ(out[9], 0xC4);
  EXPECT_EQ(out[8 + 420], 0xFF);
  EXPECT_EQ(out[9 + 420], 0xDA);
}

TEST(Jpeg, MalformedFilesComeBackUnchangedAndScansEnd) {
  const plat::Bytes cases[] = {
      {},
      {0xFF, 0xD8},
      {0xFF, 0xD8, 0xFF, 0xC0},
      {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
      // A frame marker whose length is zero: the scan must still move on.
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x00},
      // A segment claiming more bytes than the file has.
      {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
      // Standalone markers only.
      {0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xD1, 0xFF, 0x01, 0xFF, 0xD2},
      // No marker byte where one must be.
      {0xFF, 0xD8, 0x12, 0x34, 0x56, 0x78, 0x9A},
  };
  for (const plat::Bytes& f : cases) {
    EXPECT_EQ(JPEG::withHuffmanTables(f), f);
    EXPECT_EQ(JPEG::subsampling(f), JPEG::kOther);
  }
  // The zero-length frame segment still names a size (from the bytes where
  // its fields would be); the others have none.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (i != 4) {
      EXPECT_FALSE(JPEG::size(cases[i])) << i;
    }
  }
}

TEST(Jpeg, SubsamplingOfEncodedForms) {
  struct Case {
    JpegForm form;
    const char* name;
  };
  const Case cases[] = {
      {JpegForm::baseline420, JPEG::k420},
      {JpegForm::noHuffmanTables, JPEG::k420},
      {JpegForm::progressive420, JPEG::k420Other},
      {JpegForm::s422, JPEG::k422},
      {JpegForm::s444, JPEG::k444},
      {JpegForm::grey, JPEG::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(JPEG::subsampling(fixture(c.form)), c.name);
}

TEST(Jpeg, SubsamplingFromSamplingBytes) {
  // A bare frame segment: SOI, SOFn with three components and the given
  // luma and chroma sampling bytes, then SOS.
  auto file = [](uint8_t code, uint8_t luma, uint8_t chroma2, uint8_t chroma3) {
    return plat::Bytes{0xFF, 0xD8, 0xFF, code, 0x00, 0x11, 8, 0, 16, 0, 16, 3,
                       1, luma, 0, 2, chroma2, 1, 3, chroma3, 1, 0xFF, 0xDA, 0, 2};
  };
  struct Case {
    uint8_t code, luma, c2, c3;
    const char* name;
  };
  const Case cases[] = {
      {0xC0, 0x22, 0x11, 0x11, JPEG::k420},     {0xC1, 0x22, 0x11, 0x11, JPEG::k420},
      {0xC2, 0x22, 0x11, 0x11, JPEG::k420Other}, {0xC0, 0x44, 0x22, 0x22, JPEG::k420Other},
      {0xC0, 0x21, 0x11, 0x11, JPEG::k422},     {0xC0, 0x11, 0x11, 0x11, JPEG::k444},
      {0xC0, 0x22, 0x11, 0x12, JPEG::kOther},   {0xC0, 0x22, 0x00, 0x00, JPEG::kOther},
      {0xC0, 0x32, 0x21, 0x21, JPEG::kOther},   {0xC0, 0x41, 0x11, 0x11, JPEG::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JPEG::subsampling(file(c.code, c.luma, c.c2, c.c3)), c.name)
        << std::hex << int(c.code) << " " << int(c.luma);
  }
  // The frame segment must hold the byte after the third sampling byte (its
  // table number, offset 18): a file that ends right after the sampling byte
  // is cut short.
  plat::Bytes whole = file(0xC0, 0x22, 0x11, 0x11);
  const size_t frameAt = 2;
  EXPECT_EQ(JPEG::subsampling(plat::Bytes(whole.begin(), whole.begin() + frameAt + 18)), JPEG::kOther);
  EXPECT_EQ(JPEG::subsampling(plat::Bytes(whole.begin(), whole.begin() + frameAt + 19)), JPEG::k420);
}

TEST(Jpeg, SizeFromFirstFrameMarker) {
  auto size = JPEG::size(fixture(JpegForm::baseline420, 320, 200));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 320);
  EXPECT_EQ(size->second, 200);
  size = JPEG::size(fixture(JpegForm::progressive420, 96, 64));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(96, 64));
}

}  // namespace
}  // namespace pelio::camera
