#pragma once

// A drive's disc policy ("disc/policy.json.txt") and the factory that makes it.

#include <map>
#include <memory>
#include <string>

/// Name of the policy file in a drive's "disc" folder.
inline constexpr const char kPolicyFileName[] = "policy.json.txt";

/// Per-image flags of a disc policy.
struct DiscPolicy
{
	/// The image belongs on the drive.
	bool isRequired = false;
	/// Instant seeking is enabled for the image.
	bool instantSeeking = false;

	bool operator==(const DiscPolicy &other) const
	{
		return isRequired == other.isRequired && instantSeeking == other.instantSeeking;
	}
	bool operator!=(const DiscPolicy &other) const { return !(*this == other); }
};

/// Disc images by file name (no folder, exact case), in key order.
typedef std::map<std::wstring, DiscPolicy> DiscPolicyMap;

/// In-memory disc policy: the default disc and the per-image flags. Not
/// locked: one thread at a time uses it.
class IPolicy
{
public:
	/// File name of the default disc image (no folder), or empty.
	virtual std::wstring GetDefault() const = 0;
	/// Replaces the default disc's file name (not validated).
	virtual void SetDefault(const std::wstring &strDefault) = 0;
	/// Copy of the per-image flags.
	virtual DiscPolicyMap GetDiscs() const = 0;
	/// Replaces the per-image flags with a copy of `mapDiscs`.
	virtual void SetDiscs(const DiscPolicyMap &mapDiscs) = 0;
	/// The policy file's text (UTF-8): "default" and then "discs" with one
	/// object per image in key order holding "isRequired" and "instantSeeking";
	/// tab-indented, one member per line. Throws "Unable to convert to UTF8"
	/// when a name holds an invalid code point.
	virtual std::string ToJson() const = 0;

protected:
	virtual ~IPolicy() = default;
};

/// Makes disc policies. Stateless; any thread may call it.
class IPolicyFactory
{
public:
	/// Reads a policy file's text. Throws std::runtime_error "Parsing JSON
	/// failed: " + the reason ("JSON parse fail", "Missing 'default' string",
	/// "Invalid JSON cast", ...); no partly built policy is returned.
	virtual std::shared_ptr<IPolicy> CreatePolicy(const std::string &strText) = 0;
	/// A policy with an empty default and no discs.
	virtual std::shared_ptr<IPolicy> CreateDefaultPolicy() = 0;

protected:
	virtual ~IPolicyFactory() = default;
};
