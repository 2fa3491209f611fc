/*
 * Wraps one zip archive for IUnzip. The factory opens the archive when it creates the object and
 * throws kZipOpenFailed if it cannot. Test throws instead of returning false.
 */
#include "Unzip.h"

#include "kiv_numstr.h"

#include <stdexcept>

const char kZipTestFailed[] = "Zip file has one or more errors";

Unzip::Unzip(const std::wstring &path) : m_strPath(path) {}

bool Unzip::Open()
{
	return m_zip.Open(WStrToStr(m_strPath));
}

bool Unzip::Test()
{
	if (!ZipTest(m_zip.Get())) throw std::runtime_error(kZipTestFailed);
	return true;
}

void Unzip::ExtractAll(const std::wstring &destination)
{
	ExtractAll(destination, Progress());
}

bool Unzip::ExtractAll(const std::wstring &destination, const Progress &progress)
{
	std::string error;
	switch (ZipExtractAll(m_zip.Get(), WStrToStr(destination), error, progress))
	{
	case KivZipExtractResult::Done:
		return true;
	case KivZipExtractResult::Stopped:
		return false;
	// Any result other than Done or Stopped throws, with the library's error text after the
	// prefix.
	default:
		throw std::runtime_error(kUnzipFailedPrefix + error);
	}
}

std::shared_ptr<IUnzip> UnzipFactory::Create(const std::wstring &path)
{
	std::shared_ptr<Unzip> pUnzip = KivMakeShared<Unzip>(path);
	if (!pUnzip->Open()) throw std::runtime_error(kZipOpenFailed);
	return pUnzip;
}

std::shared_ptr<UnzipFactory> CreateUnzipFactory()
{
	return KivMakeShared<UnzipFactory>();
}
