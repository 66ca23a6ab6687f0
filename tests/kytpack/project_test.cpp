// Tests of the projections: every element is checked against a plain sum of
// the pixels under its strip, weighted by their covered area.
#include "geometry/project.h"

#include "geometry/ipol.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr float dummy = -1.0f;
constexpr float ddummy = 0.1f;
constexpr int D1 = 6;
constexpr int D2 = 5;

// A D1 x D2 image with a variance array; a few dummies and one pixel of
// unknown variance.
struct Image {
  std::vector<float> data, var;
  Image(float scale = 1.0f) : data(D1 * D2), var(D1 * D2) {
    for (int j = 0; j < D2; ++j)
      for (int i = 0; i < D1; ++i) {
        data[i + j * D1] = scale * static_cast<float>(1 + i + 10 * j);
        var[i + j * D1] = 0.25f * static_cast<float>(1 + i + j);
      }
    data[2 + 1 * D1] = dummy;
    data[4 + 3 * D1] = dummy;
    data[0 + 4 * D1] = dummy;
    data[5 + 4 * D1] = dummy;
    var[1 + 0 * D1] = -1.0f;
  }
};

// The plain area sum over [a1, b1] x [a2, b2] (a < b), in double.
struct RefSum {
  bool valid = false;
  double sum = 0, weight = 0, varsum = 0;
  bool var_known = true;
};

double overlap(double a, double b, int k) {
  return std::max(0.0, std::min(b, k + 0.5) - std::max(a, k - 0.5));
}

RefSum ref_sum(const Image &im, double a1, double b1, double a2, double b2) {
  RefSum r;
  for (int j = 0; j < D2; ++j)
    for (int i = 0; i < D1; ++i) {
      const double w = overlap(a1, b1, i) * overlap(a2, b2, j);
      const float v = im.data[i + j * D1];
      if (w <= 0 || std::fabs(v - dummy) <= ddummy) continue;
      r.sum += w * v;
      r.weight += w;
      const float var = im.var[i + j * D1];
      if (var >= 0)
        r.varsum += w * var;
      else
        r.var_known = false;
    }
  // Default minimum valid fraction 0.5 of the requested area.
  r.valid = r.weight >= 1e-32 && r.weight >= 0.5 * (b1 - a1) * (b2 - a2);
  return r;
}

// Expected element and variance of one strip.
struct Expected {
  double value, var;
};

Expected expect(const RefSum &r, double initvalue, double factor, bool ave) {
  if (!r.valid) return {initvalue, -1.0};
  double value = factor * r.sum;
  double var = r.var_known ? factor * factor * r.varsum : -1.0;
  if (ave) {
    value /= r.weight;
    if (var >= 0) var /= r.weight * r.weight;
  }
  return {value, var};
}

void expect_near_rel(double expected, float actual, const char *what, int i) {
  EXPECT_NEAR(actual, expected, 1e-4 * std::max(1.0, std::fabs(expected)))
      << what << "[" << i << "]";
}

class Project : public ::testing::Test {
protected:
  void SetUp() override { ipol_reset(); }
  void TearDown() override { ipol_reset(); }
};

struct Case {
  const char *name;
  float f1_a, f3_a; // strip across the line
  float f1_b, Df_b; // start and step along the line
  int imin, imax;
  float factor;
  int ave;
};

// Strips partly outside the image, over dummies, over the pixel of unknown
// variance, with sub-pixel steps and a factor.
const Case cases[] = {
    {"whole width, unit steps", -0.5f, 5.5f, -0.5f, 1.0f, 0, 4, 1.0f, 0},
    {"sub-pixel borders", 0.3f, 3.2f, -0.7f, 0.75f, 0, 7, 2.0f, 0},
    {"sub-pixel borders averaged", 0.3f, 3.2f, -0.7f, 0.75f, 0, 7, 2.0f, 1},
    {"wide steps from before the image", 1.2f, 4.9f, -1.9f, 1.6f, -1, 5, -0.5f, 1},
    {"narrow strip", 1.6f, 2.4f, 0.15f, 0.4f, 2, 8, 1.0f, 0},
    {"partial range of elements", -0.5f, 2.5f, 0.6f, 1.3f, 2, 4, 3.0f, 1},
};

constexpr int line_dim = 10;
constexpr float initvalue = -1.0f;

TEST_F(Project, Project2MatchesStripSums) {
  Image im;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool with_var : {false, true}) {
      std::vector<float> line(line_dim, 99.0f), varline(line_dim, 99.0f);
      project_2(line.data(), with_var ? varline.data() : nullptr, line_dim, c.imin, c.imax,
                initvalue, c.factor, im.data.data(), im.var.data(), D1, D2, c.f1_a, c.f3_a, c.f1_b,
                1e9f, c.Df_b, dummy, ddummy, c.ave);
      const int i0 = std::max(0, c.imin);
      for (int i = 0; i < line_dim; ++i) {
        Expected e{initvalue, -1.0};
        if (i >= i0 && i <= c.imax) {
          const double a = c.f1_b + static_cast<double>(i - i0) * c.Df_b;
          e = expect(ref_sum(im, c.f1_a, c.f3_a, a, a + c.Df_b), initvalue, c.factor, c.ave);
        }
        expect_near_rel(e.value, line[i], "line", i);
        if (with_var) expect_near_rel(e.var, varline[i], "varline", i);
      }
    }
  }
}

// The same strips with the line along axis 1.
TEST_F(Project, Project1uMatchesStripSums) {
  Image im;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int mode : {0, 1}) {
      // The image is shorter along axis 2: scale the strip into it.
      const float f1_2 = c.f1_a * 5.0f / 6.0f, f3_2 = c.f3_a * 5.0f / 6.0f;
      std::vector<float> line(line_dim, 99.0f), varline(line_dim, 99.0f);
      project_1u(line.data(), varline.data(), nullptr, nullptr, line_dim, c.imin, c.imax, initvalue,
                 c.factor, im.data.data(), im.var.data(), D1, D2, c.f1_b, 1e9f, c.Df_b, f1_2, f3_2,
                 dummy, ddummy, mode);
      const int i0 = std::max(0, c.imin);
      for (int i = 0; i < line_dim; ++i) {
        Expected e{initvalue, -1.0};
        if (i >= i0 && i <= c.imax) {
          const double a = c.f1_b + static_cast<double>(i - i0) * c.Df_b;
          e = expect(ref_sum(im, a, a + c.Df_b, f1_2, f3_2), initvalue, c.factor, mode == 1);
        }
        expect_near_rel(e.value, line[i], "line", i);
        expect_near_rel(e.var, varline[i], "varline", i);
      }
    }
  }
}

TEST_F(Project, Project1IsProject1uWithoutWeights) {
  Image im;
  for (int ave : {0, 1}) {
    std::vector<float> a(line_dim), va(line_dim), b(line_dim), vb(line_dim);
    project_1(a.data(), va.data(), line_dim, -2, 6, initvalue, 1.5f, im.data.data(), im.var.data(),
              D1, D2, -0.4f, 0.0f, 0.7f, 0.2f, 3.3f, dummy, ddummy, ave);
    project_1u(b.data(), vb.data(), nullptr, nullptr, line_dim, -2, 6, initvalue, 1.5f,
               im.data.data(), im.var.data(), D1, D2, -0.4f, 0.0f, 0.7f, 0.2f, 3.3f, dummy, ddummy,
               ave);
    EXPECT_EQ(a, b);
    EXPECT_EQ(va, vb);
  }
}

// A first call in mode 0 and further calls in mode 2 sum integrals, weights
// and variances over several images; line / lineweight is then the mean.
TEST_F(Project, Project1uAccumulatesWithWeightArrays) {
  Image im1(1.0f), im2(3.0f), im3(-2.0f);
  // Dummies differ between the images, so some strips are valid in one only.
  im2.data[1 + 1 * D1] = dummy;
  im2.data[1 + 2 * D1] = dummy;
  im3.data[3 + 0 * D1] = dummy;
  im3.data[3 + 1 * D1] = dummy;
  im3.var[5 + 2 * D1] = -1.0f;
  const Image *images[] = {&im1, &im2, &im3};
  const float f1_1 = -0.6f, Df_1 = 0.8f, f1_2 = 0.3f, f3_2 = 2.4f, factor = 2.0f;

  std::vector<float> line(line_dim, 99.0f), varline(line_dim, 99.0f);
  std::vector<float> lw(line_dim, 99.0f), vlw(line_dim, 99.0f);
  int mode = 0;
  for (const Image *im : images) {
    project_1u(line.data(), varline.data(), lw.data(), vlw.data(), line_dim, 0, 7, initvalue,
               factor, const_cast<float *>(im->data.data()), const_cast<float *>(im->var.data()),
               D1, D2, f1_1, 0.0f, Df_1, f1_2, f3_2, dummy, ddummy, mode);
    mode = 2;
  }

  for (int i = 0; i < line_dim; ++i) {
    double sum = 0, weight = 0, varsum = 0, varweight = 0;
    bool any = false, any_var = false;
    if (i <= 7) {
      const double a = f1_1 + i * static_cast<double>(Df_1);
      for (const Image *im : images) {
        const RefSum r = ref_sum(*im, a, a + Df_1, f1_2, f3_2);
        if (!r.valid) continue;
        any = true;
        sum += factor * r.sum;
        weight += r.weight;
        if (r.var_known) {
          any_var = true;
          varsum += factor * factor * r.varsum;
          varweight += r.weight;
        }
      }
    }
    expect_near_rel(any ? sum : initvalue, line[i], "line", i);
    expect_near_rel(weight, lw[i], "lineweight", i);
    expect_near_rel(any_var ? varsum : -1.0, varline[i], "varline", i);
    expect_near_rel(varweight, vlw[i], "varlineweight", i);
  }
  // The table above must exercise both kinds of element.
  EXPECT_EQ(line[line_dim - 1], initvalue);
  EXPECT_GT(lw[2], 0.0f);
}

// Element 0 takes the strip at f1_2 even when imin is negative; elements
// outside imin..imax keep initvalue.
TEST_F(Project, NegativeIminStartsAtElementZero) {
  std::vector<float> data(D1 * D2, 5.0f);
  for (int j = 0; j < D2; ++j)
    data[j * D1] = static_cast<float>(j + 1);
  std::vector<float> line(8, 99.0f);
  project_2(line.data(), nullptr, 8, -3, 2, -7.0f, 1.0f, data.data(), nullptr, D1, D2, -0.5f, 0.5f,
            1.5f, 0.0f, 1.0f, 0.0f, 0.0f, 1);
  EXPECT_FLOAT_EQ(line[0], 3.0f);
  EXPECT_FLOAT_EQ(line[1], 4.0f);
  EXPECT_FLOAT_EQ(line[2], 5.0f);
  for (int i = 3; i < 8; ++i)
    EXPECT_EQ(line[i], -7.0f) << i;
}

// A strip only 40 % valid gives no mean; with a lower minimum it does.
TEST_F(Project, StripBelowMinimumValidFractionKeepsInitvalue) {
  std::vector<float> data(D1 * D2, 2.0f);
  std::vector<float> line(1);
  project_2(line.data(), nullptr, 1, 0, 0, -1.0f, 1.0f, data.data(), nullptr, D1, D2, -0.5f, 5.5f,
            -1.1f, 0.0f, 1.0f, dummy, ddummy, 1);
  EXPECT_EQ(line[0], -1.0f);
  Ipolmin(0.3f);
  project_2(line.data(), nullptr, 1, 0, 0, -1.0f, 1.0f, data.data(), nullptr, D1, D2, -0.5f, 5.5f,
            -1.1f, 0.0f, 1.0f, dummy, ddummy, 1);
  EXPECT_FLOAT_EQ(line[0], 2.0f);
}

// project_1u adds to an initvalue that is no dummy; 0 gives plain integrals.
TEST_F(Project, Project1uAddsToAnInitvalueThatIsNoDummy) {
  std::vector<float> data(D1 * D2, 2.0f);
  for (const float init : {0.0f, 0.05f}) {
    std::vector<float> line(2, 99.0f);
    project_1(line.data(), nullptr, 2, 0, 0, init, 1.0f, data.data(), nullptr, D1, D2, -0.5f, 0.0f,
              2.0f, -0.5f, 1.5f, dummy, ddummy, 0);
    EXPECT_FLOAT_EQ(line[0], init + 8.0f) << init;
    EXPECT_EQ(line[1], init);
  }
}

// Nothing is read or written outside the arrays, whatever the geometry.
TEST_F(Project, BadGeometryGivesInitvalue) {
  const float nan = std::nanf("");
  const float inf = HUGE_VALF;
  const struct {
    float f1_a, f3_a, f1_b, Df_b;
    int dim_1, dim_2;
    bool with_data;
  } rows[] = {
      {nan, 2.0f, 0.0f, 1.0f, D1, D2, true},   {0.0f, 2.0f, nan, 1.0f, D1, D2, true},
      {0.0f, 2.0f, 0.0f, nan, D1, D2, true},   {-inf, inf, 0.0f, 1.0f, D1, D2, true},
      {0.0f, 2.0f, -inf, 1.0f, D1, D2, true},  {0.0f, 2.0f, 0.0f, inf, D1, D2, true},
      {0.0f, 2.0f, 1e30f, 1.0f, D1, D2, true}, {0.0f, 0.0f, 0.0f, 0.0f, D1, D2, true},
      {0.0f, 2.0f, 0.0f, 1.0f, 0, D2, true},   {0.0f, 2.0f, 0.0f, 1.0f, D1, 0, true},
      {0.0f, 2.0f, 0.0f, 1.0f, D1, D2, false},
  };
  Image im;
  for (const auto &r : rows) {
    std::vector<float> line(4, 99.0f), varline(4, 99.0f);
    float *data = r.with_data ? im.data.data() : nullptr;
    project_2(line.data(), varline.data(), 4, 0, 3, initvalue, 1.0f, data, im.var.data(), r.dim_1,
              r.dim_2, r.f1_a, r.f3_a, r.f1_b, 0.0f, r.Df_b, dummy, ddummy, 1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(line[i], initvalue) << r.f1_a << " " << r.f3_a << " " << r.f1_b << " " << r.Df_b;
      EXPECT_EQ(varline[i], -1.0f);
    }
  }
  // No line or an empty one: nothing happens.
  project_2(nullptr, nullptr, 4, 0, 3, initvalue, 1.0f, im.data.data(), nullptr, D1, D2, 0.0f, 2.0f,
            0.0f, 0.0f, 1.0f, dummy, ddummy, 0);
  project_1u(nullptr, nullptr, nullptr, nullptr, 0, 0, 3, initvalue, 1.0f, im.data.data(), nullptr,
             D1, D2, 0.0f, 0.0f, 1.0f, 0.0f, 2.0f, dummy, ddummy, 0);
}

} // namespace
