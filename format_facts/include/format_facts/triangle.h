// When a triangle of a written mesh has no area, for the writers' checks and
// the readers' findings alike.
#pragma once

namespace format_facts {

// Degenerate: two corners equal, or all three on one line: the cross product
// of two edges is zero, or below a billionth of the product of their lengths
// (the rounding of the numbers that hold the corners). Coordinates of the
// object text are best given in hundredths, rounded: whole numbers, tested
// exactly.
inline bool IsDegenerateTriangle(const double a[3], const double b[3], const double c[3]) {
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
  const double cross = x * x + y * y + z * z;
  const double lengths = (u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return cross <= lengths * 1e-18;
}

}  // namespace format_facts
