/*
 * Converts JSON text to and from a tree of kiv_json nodes. Parse hands the bytes to jansson, and
 * ConvertValue walks the jansson value recursively, passing every key and string through
 * Utf8ToWStr and keeping object members in the order of the text. Serialize walks the tree with
 * WriteValue into one wide string, with one member or item per line indented by tabs, and converts
 * it to UTF-8 once at the end. The As* functions check a node's type tag and throw runtime_error
 * on a mismatch or a null node; WriteValue relies on this. Every node is made by a Create function
 * that attaches the KivDeleter deleter.
 */
#include "kiv_json.h"

#include "kiv_numstr.h"

#include <jansson.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace
{

const char kInvalidCast[] = "Invalid JSON cast";
const char kBadRoot[] = "Root must be either an object or an array";

// Lets unique_ptr release a jansson value with json_decref, so Parse drops its reference on every
// way out, including an exception thrown by ConvertValue.
struct JsonDecref
{
	void operator()(json_t *value) const { json_decref(value); }
};
typedef std::unique_ptr<json_t, JsonDecref> JsonValuePtr;

// static_pointer_cast checks nothing by itself, so the type tag is compared first; a null node or
// any other tag throws "Invalid JSON cast".
template <typename T> std::shared_ptr<T> CastTo(const kiv_json_ptr &node, int type)
{
	if (!node || node->GetType() != type) throw std::runtime_error(kInvalidCast);
	return std::static_pointer_cast<T>(node);
}

// A real as the shortest text that parses back to exactly the same double
// (std::to_chars, which ignores the locale, unlike printf). The text always
// holds a fraction or an exponent, so that it is read back as a real and not
// as an integer (2.0 is written 2.0, -0.0 keeps its sign). JSON has no text
// for NaN or the infinities; they are written as null, the value a reader
// finds for "no number", rather than as text that no JSON parser accepts.
std::string RealText(double value)
{
	if (!std::isfinite(value)) return "null";
	char buffer[64];
	const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof(buffer), value);
	std::string text(buffer, result.ec == std::errc() ? result.ptr : buffer);
	// For example, 2.0 comes out of to_chars as "2" and becomes "2.0", while 1e+20 already holds
	// an 'e' and is kept as it is.
	if (text.find_first_of(".e") == std::string::npos) text += ".0";
	return text;
}

// The bytes are taken by count rather than up to a NUL, so a key or string that holds a NUL byte
// keeps the bytes after it.
std::wstring Utf8Bytes(const char *text, size_t length)
{
	return Utf8ToWStr(std::string(text, length));
}

kiv_json_ptr ConvertValue(json_t *value)
{
	// Any tag not listed, and JSON_NULL, falls through to a null node.
	switch (json_typeof(value))
	{
	case JSON_OBJECT:
	{
		std::shared_ptr<kiv_json_object> object = kiv_json_object::Create();
		// jansson iterates in insertion order, which is the order of the text.
		for (void *iter = json_object_iter(value); iter; iter = json_object_iter_next(value, iter))
		{
			const char *key = json_object_iter_key(iter);
			object->GetMembers().emplace_back(Utf8Bytes(key, json_object_iter_key_len(iter)),
			                                  ConvertValue(json_object_iter_value(iter)));
		}
		return object;
	}
	case JSON_ARRAY:
	{
		std::shared_ptr<kiv_json_array> array = kiv_json_array::Create();
		const size_t count = json_array_size(value);
		array->GetItems().reserve(count);
		for (size_t i = 0; i < count; ++i)
			array->GetItems().push_back(ConvertValue(json_array_get(value, i)));
		return array;
	}
	case JSON_STRING:
		return kiv_json_string::Create(Utf8Bytes(json_string_value(value), json_string_length(value)));
	case JSON_INTEGER:
		return kiv_json_int::Create(static_cast<int64_t>(json_integer_value(value)));
	case JSON_REAL:
		return kiv_json_double::Create(json_real_value(value));
	case JSON_TRUE:
		return kiv_json_boolean::Create(true);
	case JSON_FALSE:
		return kiv_json_boolean::Create(false);
	case JSON_NULL:
		break;
	}
	return kiv_json_null::Create();
}

void AppendTabs(std::wstring &out, int level)
{
	out.append(static_cast<size_t>(level), L'\t');
}

// Escapes only what a JSON string must escape. Every other character, non-ASCII included, is
// copied as it is and is left to the UTF-8 conversion in Serialize.
void AppendEscaped(std::wstring &out, const std::wstring &text)
{
	for (wchar_t c : text)
	{
		switch (c)
		{
		case L'\b':
			out += L"\\b";
			continue;
		case L'\t':
			out += L"\\t";
			continue;
		case L'\n':
			out += L"\\n";
			continue;
		case L'\f':
			out += L"\\f";
			continue;
		case L'\r':
			out += L"\\r";
			continue;
		case L'"':
			out += L"\\\"";
			continue;
		case L'\\':
			out += L"\\\\";
			continue;
		default:
			break;
		}
		// Compared unsigned so that a negative wchar_t is not taken for a
		// control character; such a value fails the UTF-8 conversion instead.
		if (static_cast<uint32_t>(c) < 32)
		{
			const std::string hex = IToStr(static_cast<int32_t>(c), 16, 4);
			out += L"\\u";
			out.append(hex.begin(), hex.end());
			continue;
		}
		out += c;
	}
}

void AppendNarrow(std::wstring &out, const std::string &text)
{
	out.append(text.begin(), text.end());
}

// Nested containers open on the current line and close on their own line at `level` tabs. An empty
// object therefore comes out as "{", an empty line, then "}". A null node or an unknown tag
// throws.
void WriteValue(std::wstring &out, const kiv_json_ptr &node, int level)
{
	if (!node) throw std::runtime_error(kInvalidCast);
	switch (node->GetType())
	{
	case kiv_json_type_object:
	{
		const kiv_json_members &members = AsObject(node)->GetMembers();
		out += L"{\n";
		bool bFirst = true;
		for (const auto &member : members)
		{
			// The separator goes before every member except the first, so no trailing comma is
			// written.
			if (!bFirst) out += L",\n";
			bFirst = false;
			AppendTabs(out, level + 1);
			out += L'"';
			AppendEscaped(out, member.first);
			out += L"\": ";
			WriteValue(out, member.second, level + 1);
		}
		out += L'\n';
		AppendTabs(out, level);
		out += L'}';
		return;
	}
	case kiv_json_type_array:
	{
		const kiv_json_items &items = AsArray(node)->GetItems();
		out += L"[\n";
		bool bFirst = true;
		for (const auto &item : items)
		{
			if (!bFirst) out += L",\n";
			bFirst = false;
			AppendTabs(out, level + 1);
			WriteValue(out, item, level + 1);
		}
		out += L'\n';
		AppendTabs(out, level);
		out += L']';
		return;
	}
	case kiv_json_type_string:
		out += L'"';
		AppendEscaped(out, AsString(node)->GetValue());
		out += L'"';
		return;
	case kiv_json_type_int:
		AppendNarrow(out, IToStr(AsInt(node)->GetValue(), 10, 0));
		return;
	case kiv_json_type_double:
		AppendNarrow(out, RealText(AsDouble(node)->GetValue()));
		return;
	case kiv_json_type_boolean:
		out += AsBoolean(node)->GetValue() ? L"true" : L"false";
		return;
	case kiv_json_type_null:
		out += L"null";
		return;
	default:
		throw std::runtime_error(kInvalidCast);
	}
}

} // namespace

std::shared_ptr<kiv_json_object> kiv_json_object::Create()
{
	return std::shared_ptr<kiv_json_object>(new kiv_json_object(), KivDeleter::deleter());
}

// Later duplicates overwrite earlier ones, so the last value of a key wins, as with jansson when
// parsing; the text order of the members is lost.
kiv_json_map kiv_json_object::GetMap() const
{
	kiv_json_map map;
	for (const auto &member : m_lstMembers)
		map[member.first] = member.second;
	return map;
}

std::shared_ptr<kiv_json_array> kiv_json_array::Create()
{
	return std::shared_ptr<kiv_json_array>(new kiv_json_array(), KivDeleter::deleter());
}

std::shared_ptr<kiv_json_string> kiv_json_string::Create(const std::wstring &value)
{
	return std::shared_ptr<kiv_json_string>(new kiv_json_string(value), KivDeleter::deleter());
}

std::shared_ptr<kiv_json_int> kiv_json_int::Create(int64_t value)
{
	return std::shared_ptr<kiv_json_int>(new kiv_json_int(value), KivDeleter::deleter());
}

std::shared_ptr<kiv_json_double> kiv_json_double::Create(double value)
{
	return std::shared_ptr<kiv_json_double>(new kiv_json_double(value), KivDeleter::deleter());
}

std::shared_ptr<kiv_json_boolean> kiv_json_boolean::Create(bool value)
{
	return std::shared_ptr<kiv_json_boolean>(new kiv_json_boolean(value), KivDeleter::deleter());
}

std::shared_ptr<kiv_json_null> kiv_json_null::Create()
{
	return std::shared_ptr<kiv_json_null>(new kiv_json_null(), KivDeleter::deleter());
}

std::shared_ptr<kiv_json_object> AsObject(const kiv_json_ptr &node)
{
	return CastTo<kiv_json_object>(node, kiv_json_type_object);
}

std::shared_ptr<kiv_json_array> AsArray(const kiv_json_ptr &node)
{
	return CastTo<kiv_json_array>(node, kiv_json_type_array);
}

std::shared_ptr<kiv_json_string> AsString(const kiv_json_ptr &node)
{
	return CastTo<kiv_json_string>(node, kiv_json_type_string);
}

std::shared_ptr<kiv_json_int> AsInt(const kiv_json_ptr &node)
{
	return CastTo<kiv_json_int>(node, kiv_json_type_int);
}

std::shared_ptr<kiv_json_double> AsDouble(const kiv_json_ptr &node)
{
	return CastTo<kiv_json_double>(node, kiv_json_type_double);
}

std::shared_ptr<kiv_json_boolean> AsBoolean(const kiv_json_ptr &node)
{
	return CastTo<kiv_json_boolean>(node, kiv_json_type_boolean);
}

std::shared_ptr<kiv_json_null> AsNull(const kiv_json_ptr &node)
{
	return CastTo<kiv_json_null>(node, kiv_json_type_null);
}

// A new document starts with an empty object as its root, so Serialize of a fresh document writes
// an object.
kiv_json_doc::kiv_json_doc() : m_pRoot(kiv_json_object::Create()) {}

kiv_json_ptr kiv_json_doc::Parse(const char *text, size_t length)
{
	json_error_t error;
	// Flags 0: the top level must be an object or an array, duplicate keys
	// keep the later value, and an escaped NUL is rejected.
	JsonValuePtr value(json_loadb(text ? text : "", text ? length : 0, 0, &error));
	// On failure the message combines jansson's text with its line, column and byte position. The
	// root is left as it was and a null pointer is returned.
	if (!value)
	{
		m_strLastError = std::string("Parse error: ") + error.text + " (line:" + IToStr(int32_t(error.line)) +
		                 " column:" + IToStr(int32_t(error.column)) +
		                 " position:" + IToStr(int32_t(error.position)) + ")";
		return kiv_json_ptr();
	}
	// Built aside first so that a failed conversion leaves the old root.
	kiv_json_ptr root = ConvertValue(value.get());
	// The root is replaced only after the whole tree has been built.
	m_pRoot = root;
	return root;
}

std::string kiv_json_doc::Serialize(const kiv_json_ptr &root) const
{
	// A string, number, boolean or null root is refused before anything is written, matching the
	// rule that the top level of the text is an object or an array.
	if (!root || (root->GetType() != kiv_json_type_object && root->GetType() != kiv_json_type_array))
		throw std::runtime_error(kBadRoot);
	std::wstring out;
	WriteValue(out, root, 0);
	// The text is converted once, after the whole tree has been written, so a throw during writing
	// yields no partial output.
	return WStrToUtf8(out);
}
