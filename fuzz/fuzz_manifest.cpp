// The drive-software manifest reader (korvel/manifest.json.txt and the cache
// manifest). A manifest that reads is written and reads back to the same
// version and the same text.

#include "IVersion.h"
#include "Manifest.h"
#include "fuzz_util.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	static std::shared_ptr<ManifestFactory> factory = CreateManifestFactory();
	std::shared_ptr<IManifest> manifest;
	try
	{
		manifest = factory->CreateFromText(std::string(reinterpret_cast<const char *>(pData), uSize));
	}
	catch (const std::runtime_error &)
	{
		return 0;
	}
	FUZZ_CHECK(manifest && manifest->GetVersion(), "CreateFromText answered no manifest and no error");

	const std::string strText = manifest->ToText();
	std::shared_ptr<IManifest> again;
	try
	{
		again = factory->CreateFromText(strText);
	}
	catch (const std::exception &e)
	{
		FuzzFail("a written manifest does not read again (%s):\n%s", e.what(), strText.c_str());
	}
	FUZZ_CHECK(again->ToText() == strText, "written and read again, the manifest changed:\n%s",
	           strText.c_str());
	std::shared_ptr<IManifest> copy = factory->CreateFromVersion(*manifest->GetVersion());
	FUZZ_CHECK(copy->ToText() == strText, "a manifest made from the version read differs:\n%s",
	           strText.c_str());
	return 0;
}
