#pragma once

// Text conversion, hexadecimal, path helpers, number parsing and formatting,
// the documents folder and the owned byte buffer KivBuffer. Every function is
// stateless and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Owned byte block with an unsigned 32-bit length. `data` is null exactly
/// when nothing is allocated. Storing new content releases the old block first.
class KivBuffer
{
public:
	/// Empty buffer (null, 0).
	KivBuffer() = default;
	/// Copy of another buffer's bytes.
	KivBuffer(const KivBuffer &other);
	/// Takes over the other buffer's block; the other becomes empty.
	KivBuffer(KivBuffer &&other) noexcept;
	/// Releases the block.
	~KivBuffer();

	/// Replaces the content by a copy of the other buffer's bytes.
	KivBuffer &operator=(const KivBuffer &other);
	/// Takes over the other buffer's block.
	KivBuffer &operator=(KivBuffer &&other) noexcept;
	/// Replaces the content by the bytes of a NUL-terminated text (without the NUL).
	KivBuffer &operator=(const char *text);

	/// Releases the old block and allocates `length` uninitialised bytes
	/// (none for 0, leaving data null). Returns true on success.
	bool Allocate(uint32_t length);
	/// Replaces the content by a copy of `length` bytes at `data`.
	void Assign(const void *data, uint32_t length);
	/// Releases the block; the buffer becomes empty.
	void Clear();

	/// The bytes, or null when empty.
	unsigned char *Data() { return m_pData; }
	/// The bytes, or null when empty.
	const unsigned char *Data() const { return m_pData; }
	/// Number of bytes.
	uint32_t Length() const { return m_uLength; }

	/// Two buffers are equal when their lengths and bytes are equal.
	bool operator==(const KivBuffer &other) const;
	/// Two buffers differ when their lengths or their bytes differ.
	bool operator!=(const KivBuffer &other) const { return !(*this == other); }

private:
	unsigned char *m_pData = nullptr;
	uint32_t m_uLength = 0;
};

// ---- Text conversion ----

/// Narrow text in the C library's locale encoding to wide text. Text that
/// cannot be converted gives the empty string.
std::wstring StrToWStr(const std::string &str);
/// Wide text to the C library's locale encoding. When the locale cannot
/// convert it, every character 0..255 becomes one byte and others are dropped.
std::string WStrToStr(const std::wstring &str);

/// Encodes as UTF-8 into `out` (cleared first). Surrogates and code points
/// above 0x10FFFF are skipped; returns false if any was skipped.
bool TryWStrToUtf8(const std::wstring &in, std::string &out);
/// Encodes as UTF-8. Throws std::runtime_error "Unable to convert to UTF8"
/// when the text holds an invalid code point.
std::string WStrToUtf8(const std::wstring &in);
/// Decodes UTF-8 into `out` (cleared first); stops and returns false at the
/// first malformed sequence: a byte that cannot start a character, a missing
/// continuation byte, an over-long form, a surrogate (U+D800..U+DFFF), a
/// value above U+10FFFF, or a sequence cut short by the end.
bool TryUtf8ToWStr(const std::string &in, std::wstring &out);
/// Decodes UTF-8. Throws std::runtime_error "Unable to convert from UTF8" on
/// malformed input.
std::wstring Utf8ToWStr(const std::string &in);

// ---- Text helpers ----

/// Copy with the ASCII letters a..z upper-cased; other bytes unchanged.
std::string StrToUpper(const std::string &str);
/// Two lower-case hexadecimal digits per byte, high nibble first.
std::string BytesToHex(const void *data, size_t count);
/// Parses groups of 8 hexadecimal digits (either case) into 4 bytes each,
/// most significant first. `out` is cleared first. A length that is not a
/// multiple of 8 gives false and an empty output; the empty text gives true.
bool HexToBytes(const std::string &hex, std::vector<unsigned char> &out);
/// As above, storing the result in a KivBuffer (empty when the result is false).
bool HexToBytes(const std::string &hex, KivBuffer &out);
/// Removes leading and trailing spaces and horizontal tabs, in place.
void TrimBlanks(std::string &str);
/// Removes leading and trailing spaces and horizontal tabs, in place.
void TrimBlanks(std::wstring &str);
/// The part of a path after the last '/' or '\'; the whole path if it has neither.
std::string StripDirectory(const std::string &path);
/// Normal form of a path: '\' becomes '/', runs of separators collapse to
/// one, "." components are dropped, a trailing "/." is removed. ".." is kept.
std::wstring NormalizePath(const std::wstring &path);
/// Narrow form of NormalizePath with the same rules.
std::string NormalizePath(const std::string &path);
/// The normalised path's part after the last '/'.
std::wstring GetFileName(const std::wstring &path);
/// Builds HOME + "/Documents/" + name into `path` and makes sure that folder
/// exists, creating it and any missing parent folders (mode 0700). Returns
/// true when the folder exists afterwards. When HOME is unset or empty,
/// `path` is left empty and the result is false.
bool GetDocumentsFolder(const std::string &name, std::string &path);
/// Wide form of GetDocumentsFolder (locale conversions on the way in and out).
bool GetDocumentsFolder(const std::wstring &name, std::wstring &path);
/// Four bytes, most significant first, to an unsigned 32-bit value.
uint32_t ReadBE32(const void *bytes);

// ---- Numbers ----

/// Parses an unsigned number in base 10 or 16 (any other base gives 0).
/// Base 10: skips to the first digit, stops at the first non-digit. Base 16:
/// skips to the first hex digit, then takes every hex digit to the end of the
/// text, ignoring other characters. No overflow check (wraps modulo 2^32).
uint32_t StrToU(const std::string &text, int base = 10);
/// Wide form of StrToU (characters above 0x7F count as non-digits).
uint32_t StrToU(const std::wstring &text, int base = 10);
/// Parses a signed decimal number: skips to the first digit, negative when a
/// '-' was skipped, stops at the first non-digit; wraps modulo 2^32.
int32_t StrToI(const std::string &text);
/// Wide form of StrToI.
int32_t StrToI(const std::wstring &text);

/// Signed value as text in `base` (2..16, upper-case digits), the magnitude
/// zero-padded to `min_digits` (at most 19), '-' in front when negative.
/// A base above 16 or min_digits above 19 stops the program (assertion).
std::string IToStr(int32_t value, int base = 10, int min_digits = 0);
/// 64-bit form of IToStr.
std::string IToStr(int64_t value, int base = 10, int min_digits = 0);
/// Unsigned value as text in `base` (2..16), zero-padded to `min_digits`
/// (at most 19). A base above 16 or min_digits above 19 stops the program.
std::string UToStr(uint8_t value, int base = 10, int min_digits = 0);
/// 32-bit form of UToStr.
std::string UToStr(uint32_t value, int base = 10, int min_digits = 0);
/// 64-bit form of UToStr.
std::string UToStr(uint64_t value, int base = 10, int min_digits = 0);
/// Fixed-point text of a real number: integer part zero-padded to
/// min_int_digits, at least one and at most max_frac_digits fractional
/// digits (rounded half away from zero), zero-filled to min_frac_digits.
/// Values beyond +-2^62 give "(overflow)".
std::string DToStr(double value, int min_int_digits, int min_frac_digits, int max_frac_digits);
