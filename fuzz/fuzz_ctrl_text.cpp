// The control text reader (CreateCtrlFile), which reads the text inside a
// control package. Any text either builds a control file or is refused with a
// runtime error; the entries of a control file are whole.

#include "CtrlFile.h"
#include "fuzz_util.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uSize)
{
	std::shared_ptr<ICtrlFile> ctrl;
	try
	{
		ctrl = CreateCtrlFile(std::string(reinterpret_cast<const char *>(pData), uSize));
	}
	catch (const std::runtime_error &)
	{
		return 0;
	}
	FUZZ_CHECK(ctrl, "CreateCtrlFile answered no control file and no error");
	size_t uTotal = 0;
	for (int channel = 0; channel < CTRL_CHANNEL_COUNT; ++channel)
	{
		for (int platform = 0; platform < CTRL_PLATFORM_COUNT; ++platform)
		{
			const CtrlEntry &entry = ctrl->GetManagerEntry(channel, platform);
			uTotal += entry.sha512.size() + entry.url.size();
		}
		const CtrlEntry &launcher = ctrl->GetLauncherEntry(channel);
		uTotal += launcher.sha512.size() + launcher.url.size();
	}
	FUZZ_CHECK(uTotal <= uSize * 4 + 64, "the entries hold more text than the control text");
	return 0;
}
