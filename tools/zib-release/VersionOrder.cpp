/*
 * Compares version names run by run, a run being a maximal stretch of digits or of non-digits.
 * _run cuts the runs and _compareNumbers compares digit runs by value.
 */
#include "VersionOrder.h"

namespace ZibRelease {
namespace {

bool _isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits or of other characters that starts at `at`.
std::string _run(const std::string& s, size_t at) {
  size_t end = at;
  const bool digits = _isDigit(s[at]);
  while (end < s.size() && _isDigit(s[end]) == digits) ++end;
  return s.substr(at, end - at);
}

int _compareNumbers(std::string a, std::string b) {
  while (a.size() > 1 && a[0] == '0') a.erase(0, 1);
  while (b.size() > 1 && b[0] == '0') b.erase(0, 1);
  // With leading zeros gone the longer run is the larger number, so "10" beats "9".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::string ra = _run(a, i), rb = _run(b, j);
    const bool na = _isDigit(ra[0]), nb = _isDigit(rb[0]);
    int c;
    if (na && nb)
      c = _compareNumbers(ra, rb);
    else if (na != nb)
      c = na ? 1 : -1;  // 1.0.1 is newer than 1.0.beta
    else
      c = ra.compare(rb) < 0 ? -1 : (ra == rb ? 0 : 1);
    if (c != 0) return c;
    i += ra.size();
    j += rb.size();
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Runs equal by value can differ in text, as in "1.01" and "1.1", so this plain comparison gives
  // 0 only for identical strings.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace ZibRelease
