// The formats for reading and printing: a Word document and a self-contained web page.
#include <string>

#include "transcript/writers.hpp"
#include "transcript/zip.hpp"

namespace vx::transcript {

namespace {

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trimmed(std::string_view t) {
    const auto b = t.find_first_not_of(" \t\r\n");
    // Blank text has no first character to keep; without this return, substr would be called with
    // npos and throw.
    if (b == std::string_view::npos) return {};
    const auto e = t.find_last_not_of(" \t\r\n");
    // Both positions are inclusive, hence the + 1: " hi\n" gives b = 1 and e = 2, so two
    // characters are kept.
    return t.substr(b, e - b + 1);
}

// Markup text: the five characters that mean something escaped, and the control characters
// XML 1.0 does not allow dropped.
std::string escape_markup(std::string_view t) {
    std::string out;
    // An eighth of headroom for the longer entities; only a hint, since the string grows when it
    // needs more.
    out.reserve(t.size() + t.size() / 8);
    // Going byte by byte is fine for UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above and match none of the cases.
    for (char c : t) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                // The numeric form is understood by XML and by every HTML version, while the named
                // &apos; is missing from HTML 4.
                out += "&#39;";
                break;
            default:
                // The cast matters where char is signed: UTF-8 bytes would be negative, compare
                // below 0x20 and be dropped. This break leaves the switch before the append, which
                // is how the character is skipped.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
                out += c;
        }
    }
    return out;
}

// Whole seconds are enough to find a place when reading.
std::string clock_time(std::int64_t ms) { return timestamp(ms, false).substr(0, 8); }

std::string title_of(const ExportOptions& o) { return o.title.empty() ? std::string("Transcript") : o.title; }

// Both writers ask this first, so a segment of nothing but whitespace leaves no empty paragraph
// with a lone time or speaker.
bool shown(const Segment& s) { return !trimmed(s.text).empty(); }

// Paragraph text runs; a line break a person typed stays one.
std::string docx_runs(std::string_view text, std::string_view run_props) {
    // One run per line: "a\nb" becomes a run with "a" and a run with a break and "b". Empty text
    // still gives one empty run, because the loop ends only after writing.
    std::string out;
    std::size_t i = 0;
    while (true) {
        const auto nl = text.find('\n', i);
        const std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
        // run_props goes in as it is, so it has to be finished markup; only the text is escaped.
        out += "<w:r>" + std::string(run_props);
        // i is 0 only for the first line, so each later line opens with its break. A bare newline
        // inside w:t would not be shown as a line break.
        if (i > 0) out += "<w:br/>";
        out += "<w:t xml:space=\"preserve\">" + escape_markup(line) + "</w:t></w:r>";
        if (nl == std::string_view::npos) break;
        // After a final newline i equals the size, which find and substr both accept; the result
        // is one last empty line.
        i = nl + 1;
    }
    return out;
}

// Declares the type of each part in the package. A part added to write_docx with a new type needs
// its own Override here, or it counts as plain XML.
constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>
)";
// The entry point: a reader opens this part first to learn where the main document is.
constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
)";
// Targets here are relative to the word folder, so styles.xml means word/styles.xml.
constexpr std::string_view kDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>
)";
// Sizes are half-points (22 is 11 pt, 36 is 18 pt), paragraph spacing is twentieths of a point
// (160 is 8 pt) and automatic line height is in 240ths (276 is 1.15 lines). The id Title is the
// one write_docx names in its first paragraph.
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="22"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style><w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:pPr><w:spacing w:after="320"/></w:pPr><w:rPr><w:b/><w:sz w:val="36"/></w:rPr></w:style></w:styles>
)";

}  // namespace

std::string write_docx(const Document& d, const ExportOptions& o) {
    std::string body;
    // The raw title is passed because docx_runs escapes it; escaping here too would show entities
    // in the text.
    body += R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr>)" + docx_runs(title_of(o), "") + "</w:p>";
    for (const auto& s : d.segments) {
        if (!shown(s)) continue;
        body += "<w:p>";
        // The time is a grey run of its own; its two trailing spaces survive only because of
        // xml:space="preserve".
        if (o.timestamps)
            body += R"(<w:r><w:rPr><w:color w:val="707070"/></w:rPr><w:t xml:space="preserve">)" + clock_time(s.start) +
                    "  </w:t></w:r>";
        if (o.speakers && s.speaker)
            body +=
                "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + escape_markup(*s.speaker) + ": </w:t></w:r>";
        // Trimming removes the engine's leading space, which would otherwise widen the gap after
        // the time or speaker.
        body += docx_runs(trimmed(s.text), "") + "</w:p>";
    }
    // The section properties must be the last child of the body. The page is A4 in twentieths of a
    // point, with margins of 1440, one inch.
    std::string document =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
        body +
        R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr></w:body></w:document>
)";
    // These names have to agree with the paths in the content types and both relationship parts;
    // renaming one alone makes the file unreadable for Word.
    return write_zip({{"[Content_Types].xml", std::string(kContentTypes)},
                      {"_rels/.rels", std::string(kPackageRels)},
                      {"word/_rels/document.xml.rels", std::string(kDocumentRels)},
                      {"word/document.xml", std::move(document)},
                      {"word/styles.xml", std::string(kStyles)}});
}

std::string write_html(const Document& d, const ExportOptions& o) {
    // Escaped once here and used twice, in the head and in the heading.
    const std::string title = escape_markup(title_of(o));
    std::string out = "<!DOCTYPE html>\n<html";
    // "auto" is a request to detect and no language code, so the page then carries no lang
    // attribute, as when the language is unknown.
    if (d.language && !d.language->empty() && *d.language != "auto")
        out += " lang=\"" + escape_markup(*d.language) + "\"";
    // The styles are inline, so the page needs no other file. The pre-wrap rule on p shows typed
    // line breaks, which is why the text needs no br elements.
    out += R"(>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="Voxtrell">
<title>)" + title +
           R"(</title>
<style>
body { font: 17px/1.6 Georgia, "DejaVu Serif", serif; color: #1d1d1f; background: #fff; margin: 0; }
main { max-width: 44em; margin: 2.5em auto; padding: 0 1.25em; }
h1 { font: 600 1.6em/1.3 system-ui, sans-serif; margin: 0 0 1.2em; overflow-wrap: anywhere; }
p { margin: 0 0 0.8em; white-space: pre-wrap; overflow-wrap: anywhere; }
.time { font: 0.8em ui-monospace, "DejaVu Sans Mono", monospace; color: #6e6e73; margin-right: 0.8em; }
.speaker { font-weight: 700; }
@media print { body { font-size: 11pt; } main { margin: 0; max-width: none; } p { break-inside: avoid; } }
@media (prefers-color-scheme: dark) { body { color: #e8e8ea; background: #1c1c1e; } .time { color: #98989d; } }
</style>
</head>
<body>
<main>
<h1>)" + title +
           "</h1>\n";
    for (const auto& s : d.segments) {
        if (!shown(s)) continue;
        out += "<p>";
        if (o.timestamps) out += "<span class=\"time\">" + clock_time(s.start) + "</span>";
        if (o.speakers && s.speaker) out += "<span class=\"speaker\">" + escape_markup(*s.speaker) + ":</span> ";
        // Trimmed before escaping; under pre-wrap a leading space would be visible.
        out += escape_markup(trimmed(s.text)) + "</p>\n";
    }
    out += "</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace vx::transcript
