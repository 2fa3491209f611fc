// The settings reader, through Config::Load of a settings file in a scratch
// folder. A file that loads saves a text that loads to the same settings; a
// file that does not load leaves every setting as it was.

#include "Config.h"
#include "fuzz_util.h"
#include "kiv_numstr.h"
#include "kiv_stream.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{

FuzzScratch g_scratch;

/// What a user keeps: the settings as SaveToStream writes them, plus what the
/// getters answer.
std::string Snapshot(Config &config)
{
	std::shared_ptr<IBlockingStream> stream = CreateMemStream();
	config.SaveToStream(*stream);
	stream->Seek(0, SEEK_SET);
	std::string strState = ReadAll(stream.get());
	strState += "\n" + config.GetUpdateServerUrl() + "\n" + config.GetDiscDatabaseUrl();
	strState += config.GetUseStableBuilds() ? "\nstable" : "\ndev";
	strState += config.GetShowAdvanced() ? "\nadvanced" : "\nplain";
	strState += config.GetUpdatesExpanded() ? "\nexpanded" : "\ncollapsed";
	try
	{
		strState += "\n" + config.GetCtrlETag() + "\n" + config.GetCtrlLastModified();
	}
	catch (const std::exception &e)
	{
		strState += std::string("\n") + e.what();
	}
	return strState;
}

std::shared_ptr<Config> LoadText(const std::string &strText)
{
	std::shared_ptr<Config> config = CreateConfig();
	std::shared_ptr<IBlockingStream> stream = CreateMemStream(strText.data(), strText.size());
	config->LoadFromStream(*stream);
	return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	// Settings a user already has when the file is read again.
	std::shared_ptr<Config> config =
	    LoadText("{\"config_v1\":{\"UpdateServerUrl\":\"http://127.0.0.1:8080\","
	             "\"CtrlETag\":\"\\\"abc\\\"\",\"DevEnabled\":\"1\",\"Own\":\"kept\"}}");
	const std::string strBefore = Snapshot(*config);

	FuzzWriteFile(g_scratch.File(kConfigFileName), pData, uSize);
	bool bLoaded = false;
	try
	{
		config->Load(Utf8ToWStr(g_scratch.Path()));
		bLoaded = true;
	}
	catch (const std::runtime_error &)
	{
	}
	const std::string strAfter = Snapshot(*config);
	if (!bLoaded)
	{
		FUZZ_CHECK(strAfter == strBefore,
		           "a settings file that failed to load changed the settings:\n%s\n----\n%s",
		           strBefore.c_str(), strAfter.c_str());
		return 0;
	}

	// What was loaded survives a save and a load.
	std::shared_ptr<IBlockingStream> saved = CreateMemStream();
	config->SaveToStream(*saved);
	saved->Seek(0, SEEK_SET);
	std::shared_ptr<Config> reloaded;
	try
	{
		reloaded = LoadText(ReadAll(saved.get()));
	}
	catch (const std::exception &e)
	{
		FuzzFail("saved settings do not load again: %s", e.what());
	}
	const std::string strReloaded = Snapshot(*reloaded);
	FUZZ_CHECK(strReloaded == strAfter, "saved and loaded again, the settings changed:\n%s\n----\n%s",
	           strAfter.c_str(), strReloaded.c_str());
	return 0;
}
