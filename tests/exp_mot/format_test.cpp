// The fast line formatter against snprintf with the object text line forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "format_facts/object_text.h"
#include "exp_mot/exp_mot.h"

namespace {

using namespace exp_mot;

// Formats floats and whole vertex and face lines twice, once with the fast formatter and once with
// snprintf, and requires the same characters from both. Fast and C wrap the two number paths for
// the first test, while the second builds full lines from the MOT_FMT forms. EdgeValues feeds both
// tests, next to random values from fixed seeds.
std::string Fast(float v, int width, int precision) {
  char buf[kMotLineMax];
  return std::string(buf, FormatFixed(buf, v, width, precision));
}
// snprintf returns the length of the whole text even when it had to cut it, so the buffer must
// hold the longest case: the negated float maximum takes 45 characters in %6.4f.
std::string C(const char* format, double v) {
  char buf[kMotLineMax];
  int n = std::snprintf(buf, sizeof buf, format, v);
  return std::string(buf, static_cast<size_t>(n));
}

// Values where rounding is easy to get wrong: exact ties (multiples of 2^-3 and
// 2^-5 sit halfway between two- and four-decimal results), values just beside
// them, signed zeros, tiny and subnormal values, the fast path's limit, and
// the values that are not numbers.
std::vector<float> EdgeValues() {
  std::vector<float> v = {0.0f, -0.0f, 0.005f, -0.005f, 0.00005f, 0.015f, 0.025f, 0.125f, 0.375f, 0.625f, 2.5f,
                          -2.5f, 0.03125f, 0.09375f, 1e-10f, -1e-10f, 1e-45f, -1e-45f, 999999.0f, -999999.0f,
                          123456.789f, 1e9f, 2147483520.0f, 2147483648.0f, -2147483648.0f, 4e9f, 1e20f,
                          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min()};
  // Dividing by a power of two is exact here. Only odd k gives a tie: k = 1 gives 0.125, halfway
  // between 0.12 and 0.13, and 0.03125, halfway between 0.0312 and 0.0313.
  for (int k = -4000; k <= 4000; ++k) {
    float tie2 = static_cast<float>(k) / 8.0f;    // x.125, x.375, ...
    float tie4 = static_cast<float>(k) / 32.0f;   // x.03125, ...
    for (float t : {tie2, tie4}) {
      v.push_back(t);
      // One float step to either side is no longer a tie and must round to its nearer neighbour.
      v.push_back(std::nextafter(t, 1e30f));
      v.push_back(std::nextafter(t, -1e30f));
    }
  }
  return v;
}

TEST(MotFormat, FixedMatchesSnprintf) {
  std::vector<float> values = EdgeValues();
  std::mt19937 rng(12345);
  // Random bit patterns spread evenly over the exponents and also reach NaNs, infinities and
  // subnormals, but few land at everyday sizes, so the next loop adds those.
  for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  std::uniform_real_distribution<float> near(-2000.0f, 2000.0f);
  for (int i = 0; i < 200000; ++i) values.push_back(near(rng));
  int mismatches = 0;
  for (float f : values) {
    for (auto [w, p, form] : {std::tuple{8, 2, "%8.2f"}, std::tuple{6, 4, "%6.4f"}}) {
      // Widening to double is exact, so both sides round the same value.
      std::string fast = Fast(f, w, p), c = C(form, static_cast<double>(f));
      if (fast != c && ++mismatches <= 10)  // report the first few only
        ADD_FAILURE() << form << " of " << std::hexfloat << f << ": fast '" << fast << "' C '" << c << "'";
    }
  }
}

TEST(MotFormat, LinesMatchTheirForms) {
  std::mt19937 rng(777);
  std::uniform_real_distribution<float> coord(-70000.0f, 70000.0f);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  const std::vector<float> edges = EdgeValues();
  char fast[kMotLineMax], c[kMotLineMax];
  for (int i = 0; i < 50000; ++i) {
    float p[3], uv[2];
    // Edge values enter positions on each 7th round and texture coordinates on each 5th; both meet
    // when i is a multiple of 35.
    for (float& x : p) x = (i % 7 == 0) ? edges[rng() % edges.size()] : coord(rng);
    for (float& x : uv) x = (i % 5 == 0) ? edges[rng() % edges.size()] : unit(rng);
    unsigned char rgb[3] = {static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()),
                            static_cast<unsigned char>(rng())};
    const double x = p[0], y = p[1], z = p[2], u = uv[0], v = uv[1];
    std::string expected[4];
    int n = std::snprintf(c, sizeof c, MOT_FMT_VERTEX, x, y, z);
    expected[0].assign(c, static_cast<size_t>(n));
    n = std::snprintf(c, sizeof c, MOT_FMT_VERTEX_UV, x, y, z, u, v);
    expected[1].assign(c, static_cast<size_t>(n));
    n = std::snprintf(c, sizeof c, MOT_FMT_VERTEX_COLOUR, x, y, z, rgb[0], rgb[1], rgb[2]);
    expected[2].assign(c, static_cast<size_t>(n));
    n = std::snprintf(c, sizeof c, MOT_FMT_VERTEX_UV_COLOUR, x, y, z, u, v, rgb[0], rgb[1], rgb[2]);
    expected[3].assign(c, static_cast<size_t>(n));
    // A null uv or rgb pointer selects the form without that part. The returned length bounds the
    // string, so leftovers of a longer earlier line in the shared buffer are not compared.
    ASSERT_EQ(std::string(fast, FormatVertexLine(fast, p, nullptr, nullptr)), expected[0]);
    ASSERT_EQ(std::string(fast, FormatVertexLine(fast, p, uv, nullptr)), expected[1]);
    ASSERT_EQ(std::string(fast, FormatVertexLine(fast, p, nullptr, rgb)), expected[2]);
    ASSERT_EQ(std::string(fast, FormatVertexLine(fast, p, uv, rgb)), expected[3]);
  }
  // The values sit on both sides of digit count changes, and INT32_MIN has a magnitude that no int
  // can hold.
  const int ints[] = {0, 1, 9, 10, 99, 100, 999, 1000, 123456, INT32_MAX, -1, -99, -100, INT32_MIN};
  for (int a : ints)
    for (int b : ints) {
      int n = std::snprintf(c, sizeof c, MOT_FMT_FACE, a, b, 7);
      ASSERT_EQ(std::string(fast, FormatFaceLine(fast, a, b, 7)), std::string(c, static_cast<size_t>(n)));
    }
}

}  // namespace
