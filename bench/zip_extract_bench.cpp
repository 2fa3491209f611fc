// Extracts a zip archive into a folder with ZipExtractAll and prints the
// seconds it took. Used by zip_container_bench.sh to compare with unzip.
//
//   zip_extract_bench ARCHIVE DESTINATION

#include "kiv_zip.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 3)
	{
		fprintf(stderr, "usage: zip_extract_bench ARCHIVE DESTINATION\n");
		return 1;
	}
	const auto start = std::chrono::steady_clock::now();
	KivZipArchive zip;
	if (!zip.Open(argv[1]))
	{
		fprintf(stderr, "cannot open %s\n", argv[1]);
		return 2;
	}
	std::string error;
	if (!ZipExtractAll(zip.Get(), argv[2], error))
	{
		fprintf(stderr, "extraction failed: %s\n", error.c_str());
		return 2;
	}
	const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
	printf("%.3f\n", elapsed.count());
	return 0;
}
