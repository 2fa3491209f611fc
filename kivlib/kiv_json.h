#pragma once

// JSON document model: a small tree of reference-counted nodes with wide
// strings, parsed from UTF-8 text and written back in the program's own
// layout (one member per line, tab indentation, reals in the shortest form
// that reads back as the same value). Nodes are not locked: one thread at a time may build,
// read or write a tree.

#include "KivDeleter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// Type numbers returned by kiv_json_generic::GetType.
enum kiv_json_type : int
{
	kiv_json_type_object = 0,
	kiv_json_type_array = 1,
	kiv_json_type_string = 2,
	kiv_json_type_int = 3,
	kiv_json_type_double = 4,
	kiv_json_type_boolean = 5,
	kiv_json_type_null = 6,
};

class kiv_json_generic;
class kiv_json_object;
class kiv_json_array;
class kiv_json_string;
class kiv_json_int;
class kiv_json_double;
class kiv_json_boolean;
class kiv_json_null;

/// Shared pointer to any node; its deleter is KivDeleter::deleter.
typedef std::shared_ptr<kiv_json_generic> kiv_json_ptr;
/// The members of an object in writing order; a key may occur twice.
typedef std::vector<std::pair<std::wstring, kiv_json_ptr>> kiv_json_members;
/// Key lookup view of an object's members (last occurrence of a key wins).
typedef std::map<std::wstring, kiv_json_ptr> kiv_json_map;
/// The items of an array in order.
typedef std::vector<kiv_json_ptr> kiv_json_items;

/// Abstract base of every node. Nodes live on the heap only and are held by
/// shared pointers that release them through KivDeleter.
class kiv_json_generic
{
public:
	/// The node's type number (see kiv_json_type).
	virtual int GetType() const = 0;

protected:
	virtual ~kiv_json_generic() = default;
};

/// Object node: an ordered list of (key, value) pairs in insertion order.
class kiv_json_object : public kiv_json_generic, public KivDeleter
{
public:
	/// New empty object.
	static std::shared_ptr<kiv_json_object> Create();

	int GetType() const override { return kiv_json_type_object; }
	void DeleteThis() override { delete this; }

	/// The member list. Append (key, value) pairs to add members; the list
	/// order is the order in which they are written. Values must not be empty.
	kiv_json_members &GetMembers() { return m_lstMembers; }
	/// Read-only member list.
	const kiv_json_members &GetMembers() const { return m_lstMembers; }
	/// A new sorted map from key to value built from the member list; when a
	/// key occurs more than once the last occurrence wins. A missing key is
	/// not an error here: the map's operator[] yields an empty pointer.
	kiv_json_map GetMap() const;

private:
	kiv_json_object() = default;
	~kiv_json_object() override = default;

	kiv_json_members m_lstMembers;
};

/// Array node: an ordered list of values.
class kiv_json_array : public kiv_json_generic, public KivDeleter
{
public:
	/// New empty array.
	static std::shared_ptr<kiv_json_array> Create();

	int GetType() const override { return kiv_json_type_array; }
	void DeleteThis() override { delete this; }

	/// The item list; append items to add them. Items must not be empty.
	kiv_json_items &GetItems() { return m_lstItems; }
	/// Read-only item list.
	const kiv_json_items &GetItems() const { return m_lstItems; }

private:
	kiv_json_array() = default;
	~kiv_json_array() override = default;

	kiv_json_items m_lstItems;
};

/// String node holding a wide string.
class kiv_json_string : public kiv_json_generic, public KivDeleter
{
public:
	/// New string node with the given text.
	static std::shared_ptr<kiv_json_string> Create(const std::wstring &value);

	int GetType() const override { return kiv_json_type_string; }
	void DeleteThis() override { delete this; }

	/// The text.
	const std::wstring &GetValue() const { return m_strValue; }

private:
	explicit kiv_json_string(const std::wstring &value) : m_strValue(value) {}
	~kiv_json_string() override = default;

	std::wstring m_strValue;
};

/// Integer node holding a signed 64-bit value.
class kiv_json_int : public kiv_json_generic, public KivDeleter
{
public:
	/// New integer node.
	static std::shared_ptr<kiv_json_int> Create(int64_t value);

	int GetType() const override { return kiv_json_type_int; }
	void DeleteThis() override { delete this; }

	/// The value.
	int64_t GetValue() const { return m_iValue; }

private:
	explicit kiv_json_int(int64_t value) : m_iValue(value) {}
	~kiv_json_int() override = default;

	int64_t m_iValue;
};

/// Real number node.
class kiv_json_double : public kiv_json_generic, public KivDeleter
{
public:
	/// New real node.
	static std::shared_ptr<kiv_json_double> Create(double value);

	int GetType() const override { return kiv_json_type_double; }
	void DeleteThis() override { delete this; }

	/// The value.
	double GetValue() const { return m_dValue; }

private:
	explicit kiv_json_double(double value) : m_dValue(value) {}
	~kiv_json_double() override = default;

	double m_dValue;
};

/// Boolean node.
class kiv_json_boolean : public kiv_json_generic, public KivDeleter
{
public:
	/// New boolean node.
	static std::shared_ptr<kiv_json_boolean> Create(bool value);

	int GetType() const override { return kiv_json_type_boolean; }
	void DeleteThis() override { delete this; }

	/// The value.
	bool GetValue() const { return m_bValue; }

private:
	explicit kiv_json_boolean(bool value) : m_bValue(value) {}
	~kiv_json_boolean() override = default;

	bool m_bValue;
};

/// Null node.
class kiv_json_null : public kiv_json_generic, public KivDeleter
{
public:
	/// New null node.
	static std::shared_ptr<kiv_json_null> Create();

	int GetType() const override { return kiv_json_type_null; }
	void DeleteThis() override { delete this; }

private:
	kiv_json_null() = default;
	~kiv_json_null() override = default;
};

/// Typed casts. Each returns the node as its concrete class. A node of
/// another type, or an empty pointer (a member that GetMap did not find),
/// throws std::runtime_error "Invalid JSON cast".
std::shared_ptr<kiv_json_object> AsObject(const kiv_json_ptr &node);
/// See AsObject.
std::shared_ptr<kiv_json_array> AsArray(const kiv_json_ptr &node);
/// See AsObject.
std::shared_ptr<kiv_json_string> AsString(const kiv_json_ptr &node);
/// See AsObject.
std::shared_ptr<kiv_json_int> AsInt(const kiv_json_ptr &node);
/// See AsObject.
std::shared_ptr<kiv_json_double> AsDouble(const kiv_json_ptr &node);
/// See AsObject.
std::shared_ptr<kiv_json_boolean> AsBoolean(const kiv_json_ptr &node);
/// See AsObject.
std::shared_ptr<kiv_json_null> AsNull(const kiv_json_ptr &node);

/// Parsing and writing context. A new document's root is an empty object.
class kiv_json_doc
{
public:
	kiv_json_doc();

	/// Parses UTF-8 text whose top level is an object or an array. Returns
	/// the new root (also kept as the document's root), or an empty pointer
	/// on a syntax error, with GetLastError() set to "Parse error: " + the
	/// parser's message + " (line:L column:C position:P)"; the old root stays.
	/// Duplicate keys keep the later value at the place of the first.
	/// Never throws for bad text.
	kiv_json_ptr Parse(const char *text, size_t length);
	/// Parse of a narrow string's bytes.
	kiv_json_ptr Parse(const std::string &text) { return Parse(text.data(), text.size()); }

	/// Copy of the last parse error text; empty until a parse fails.
	std::string GetLastError() const { return m_strLastError; }
	/// The current root.
	kiv_json_ptr GetRoot() const { return m_pRoot; }

	/// Writes an object or array root as UTF-8 text: one member or item per
	/// line, tab indentation, reals in the shortest text that parses back to
	/// the same value (always with a fraction or an exponent; NaN and the
	/// infinities, which JSON cannot express, as null), no line feed at the
	/// end. Throws std::runtime_error "Root must be either an object or
	/// an array" for another root, "Unable to convert to UTF8" for a key or
	/// string holding an invalid code point, and "Invalid JSON cast" for an
	/// empty value pointer inside the tree.
	std::string Serialize(const kiv_json_ptr &root) const;

private:
	kiv_json_ptr m_pRoot;
	std::string m_strLastError;
};
