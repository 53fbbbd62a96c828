#pragma once
// Every transcript format, written from the document. For a document nobody edited, txt, srt,
// vtt, lrc and csv are the bytes the engine writes itself.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "transcript/document.hpp"

namespace vx::transcript {

// What the formats for reading (docx, html) show besides the text.
struct ExportOptions {
    bool timestamps = true;
    bool speakers = true;
    std::string title;  // the heading; usually the input's file name
};

// The formats a transcript is kept in beside its input.
inline constexpr std::array<std::string_view, 6> kTranscriptFormats = {"txt", "srt", "vtt", "json", "lrc", "csv"};
// And those only exported.
inline constexpr std::array<std::string_view, 2> kExportOnlyFormats = {"docx", "html"};
bool is_export_format(std::string_view format);

// "00:01:02,345" (comma) or "00:01:02.345".
std::string timestamp(std::int64_t ms, bool comma);

std::string write_txt(const Document& d);
std::string write_srt(const Document& d);
std::string write_vtt(const Document& d);
std::string write_json(const Document& d);
std::string write_lrc(const Document& d);
std::string write_csv(const Document& d);
std::string write_html(const Document& d, const ExportOptions& options);
std::string write_docx(const Document& d, const ExportOptions& options);

// The file's bytes in `format`; an error for a format nobody knows.
std::expected<std::string, std::string> render(const Document& d, std::string_view format,
                                               const ExportOptions& options = {});

}  // namespace vx::transcript
