#pragma once

// Manifests and their factory.

#include "IManifest.h"
#include "KivDeleter.h"

#include <memory>

class Version;

/// IManifest owning one Version. Made by ManifestFactory.
class Manifest : public IManifest, public KivDeleter
{
public:
	/// A manifest holding `pVersion` (which must not be empty).
	explicit Manifest(std::shared_ptr<Version> pVersion);

	IVersion *GetVersion() const override;
	std::string ToText() const override;

	void DeleteThis() override { delete this; }

private:
	~Manifest() override = default;

	std::shared_ptr<Version> m_pVersionOwner;
	Version *m_pVersion;
};

/// IManifestFactory. No state. Create it with CreateManifestFactory.
class ManifestFactory : public IManifestFactory, public KivDeleter
{
public:
	std::shared_ptr<IManifest> CreateFromText(const std::string &strText) override;
	std::shared_ptr<IManifest> CreateFromVersion(const IVersion &version) override;

	void DeleteThis() override { delete this; }

private:
	~ManifestFactory() override = default;
};

/// Makes the manifest factory.
std::shared_ptr<ManifestFactory> CreateManifestFactory();
