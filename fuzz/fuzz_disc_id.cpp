// The disc-ID header scan of a disc image (Worker::ScanImage over an image
// file in a scratch folder), as the disc scan identifies every image of a
// drive. An image is either identified or refused with a runtime error.
//
// One worker serves every input. Its servers point at a closed port on
// 127.0.0.1, its mount table lists nothing and it hears board broadcasts on a
// port the system picks, so it finds nothing and sends nothing outside.

#include "Config.h"
#include "FileUtil.h"
#include "Policy.h"
#include "Worker.h"
#include "fuzz_util.h"
#include "kiv_numstr.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace
{

struct World
{
	World()
	{
		setenv("HOME", scratch.Path().c_str(), 1);
		config = CreateConfig();
		config->SetUpdateServerUrl("http://127.0.0.1:1");
		config->SetDiscDatabaseUrl("http://127.0.0.1:1");
		fileUtil = CreateFileUtil();
		policyFactory = CreatePolicyFactory();
		WorkerOptions options;
		options.iBroadcastPort = 0;
		options.iBoardLogPort = 1;
		options.strMountTable = scratch.File("no-mounts");
		worker = CreateWorker(config.get(), fileUtil.get(), policyFactory.get(), options);
		imagePath = Utf8ToWStr(scratch.File("disc.ldimg"));
	}

	FuzzScratch scratch;
	std::shared_ptr<Config> config;
	std::shared_ptr<FileUtil> fileUtil;
	std::shared_ptr<PolicyFactory> policyFactory;
	std::shared_ptr<Worker> worker;
	std::wstring imagePath;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	static World world;
	FuzzWriteFile(world.scratch.File("disc.ldimg"), pData, uSize);
	try
	{
		const DiscInfo info = world.worker->ScanImage(world.imagePath);
		FUZZ_CHECK(info.fileName == L"disc.ldimg", "the identified image has another file name");
		FUZZ_CHECK(info.playerNames.size() <= uSize, "more players than bytes in the image");
	}
	catch (const std::runtime_error &)
	{
	}
	return 0;
}
