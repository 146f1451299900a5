#pragma once
// Text helpers on UTF-8 byte strings; wide text is UTF-32. Nothing here depends
// on the user's language settings, and every function is reentrant.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace _Util {

size_t strlen(const char* s);
size_t strlen(const wchar_t* s);
// Position of the first `ch`, or std::string::npos (also for absent/empty text).
size_t _tstrchr(const char* s, char ch);

std::string toLowerCase(const std::string& s);
std::string toUpperCase(const std::string& s);

using StopTest = std::function<bool()>;
using CharMapping = std::function<int(int)>;
// -1, 0 or 1; bytes compare as signed 8-bit numbers after `mapping`. The stop
// test is asked before the first character and after every equal pair.
int _strcmpImpl(const char* left, const char* right, const CharMapping& mapping,
                const StopTest& stop);
// Comparison ignoring ASCII letter case.
int stricmp(const char* left, const char* right, const StopTest& stop = StopTest());
// The same over at most the first n characters; n == 0 compares equal.
int strnicmp(const char* left, const char* right, size_t n);

// Ordering for maps whose keys match in any letter case.
struct OrderStrCI {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Removes every trailing `ch`, in place.
void trimR(std::string& s, char ch);
// A non-empty result ends in exactly one `ch`; a string of only `ch` becomes empty.
std::string& fixTrail(std::string& s, char ch);

// Replaces every occurrence left to right; inserted text is never searched again.
void replaceString(std::string& s, const char* search, const char* replacement);
void replaceString(std::string& s, const char* search, int64_t number);
std::string replaceString(const char* source, const char* search, const char* replacement);

std::string formatStringV(const char* format, va_list args);
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// UTF-32 <-> UTF-8. Unconvertible input gives an empty result and a debug line.
std::string convertString(const std::wstring& wide);
std::string convertString(const wchar_t* wide);
std::wstring convertString(const std::string& narrow);
std::wstring convertString(const char* narrow);

// UTC "YYYY-MM-DDTHH:MM:SS", plus ".mmm" when `outTime` is null; the whole
// seconds are stored in `outTime` when one is given.
std::string getTimeString(time_t* outTime = nullptr);

}  // namespace _Util
