// SPDX-License-Identifier: MIT
// veltrik-version-info: reads back the version resource of a Windows executable, the way
// Explorer's properties read it, and checks it against the version it should carry.
//
//   veltrik-version-info FILE VERSION
//
// Prints the product name, the description and the versions found. Exit status 0 when both
// fixed versions are VERSION.0, the string versions are VERSION, and the product name and
// description are there; 1 when not; 2 when the command line is wrong. Built with the Windows
// programs, for their tests and for checking the packaged executable under wine.

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring widen(const char* text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

std::string narrow(const wchar_t* text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(length - 1));
    return out;
}

std::string dotted(DWORD most_significant, DWORD least_significant)
{
    return std::to_string(most_significant >> 16) + "." + std::to_string(most_significant & 0xFFFFu) + "." +
           std::to_string(least_significant >> 16) + "." + std::to_string(least_significant & 0xFFFFu);
}

// A value of the string table named by the resource's first translation; empty when absent.
std::string string_value(const std::vector<char>& resource, const std::wstring& table, const wchar_t* name)
{
    const std::wstring path = L"\\StringFileInfo\\" + table + L"\\" + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(resource.data(), path.c_str(), &value, &length) || value == nullptr || length == 0) {
        return {};
    }
    return narrow(static_cast<const wchar_t*>(value));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: veltrik-version-info FILE VERSION\n");
        return 2;
    }
    const std::wstring file = widen(argv[1]);
    const std::string expected = argv[2];

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) {
        std::printf("%s: no version resource\n", argv[1]);
        return 1;
    }
    std::vector<char> resource(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, resource.data())) {
        std::printf("%s: the version resource cannot be read\n", argv[1]);
        return 1;
    }

    void* found = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(resource.data(), L"\\", &found, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        std::printf("%s: no fixed version information\n", argv[1]);
        return 1;
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(found);
    const std::string file_version = dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    const std::string product_version = dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);

    struct Translation {
        WORD language;
        WORD code_page;
    };
    std::wstring table;
    if (VerQueryValueW(resource.data(), L"\\VarFileInfo\\Translation", &found, &length) &&
        length >= sizeof(Translation)) {
        const auto* translation = static_cast<const Translation*>(found);
        wchar_t name[9];
        std::swprintf(name, 9, L"%04X%04X", translation->language, translation->code_page);
        table = name;
    }

    const std::string product_name = string_value(resource, table, L"ProductName");
    const std::string description = string_value(resource, table, L"FileDescription");
    const std::string file_version_text = string_value(resource, table, L"FileVersion");
    const std::string product_version_text = string_value(resource, table, L"ProductVersion");
    const std::string original_name = string_value(resource, table, L"OriginalFilename");

    std::printf("product name:     %s\n", product_name.c_str());
    std::printf("description:      %s\n", description.c_str());
    std::printf("file version:     %s (%s)\n", file_version_text.c_str(), file_version.c_str());
    std::printf("product version:  %s (%s)\n", product_version_text.c_str(), product_version.c_str());
    std::printf("original name:    %s\n", original_name.c_str());

    const std::string expected_fixed = expected + ".0";
    const bool as_expected = file_version == expected_fixed && product_version == expected_fixed &&
                             file_version_text == expected && product_version_text == expected &&
                             !product_name.empty() && !description.empty();
    if (!as_expected) {
        std::printf("expected version %s with a product name and a description\n", expected.c_str());
        return 1;
    }
    return 0;
}
