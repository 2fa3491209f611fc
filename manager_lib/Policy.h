#pragma once

// Disc policies and their factory.

#include "IPolicy.h"
#include "KivDeleter.h"

#include <memory>

/// IPolicy held in memory. Made by PolicyFactory.
class Policy : public IPolicy, public KivDeleter
{
public:
	/// A policy with the given default and per-image flags.
	Policy(const std::wstring &strDefault, const DiscPolicyMap &mapDiscs);

	std::wstring GetDefault() const override;
	void SetDefault(const std::wstring &strDefault) override;
	DiscPolicyMap GetDiscs() const override;
	void SetDiscs(const DiscPolicyMap &mapDiscs) override;
	std::string ToJson() const override;

	void DeleteThis() override { delete this; }

private:
	~Policy() override = default;

	std::wstring m_strDefault;
	DiscPolicyMap m_mapDiscs;
};

/// IPolicyFactory. No state. Create it with CreatePolicyFactory.
class PolicyFactory : public IPolicyFactory, public KivDeleter
{
public:
	std::shared_ptr<IPolicy> CreatePolicy(const std::string &strText) override;
	std::shared_ptr<IPolicy> CreateDefaultPolicy() override;

	void DeleteThis() override { delete this; }

private:
	~PolicyFactory() override = default;
};

/// Makes the policy factory.
std::shared_ptr<PolicyFactory> CreatePolicyFactory();
