#include "Table.h"

#include <algorithm>

namespace tavix {

// ---- Table -------------------------------------------------------------------

Table::Table(std::vector<std::string> headers, std::string align) : headers(std::move(headers)), align(std::move(align)) {}

void Table::add(std::vector<std::string> row) {
    row.resize(headers.size());
    rows.push_back(std::move(row));
}

std::string Table::render(const Terminal& term, const std::string& indent) const {
    std::vector<size_t> widths(headers.size(), 0);
    for (size_t c = 0; c < headers.size(); ++c) {
        widths[c] = displayWidth(headers[c]);
        for (const auto& row : rows) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    auto format = [&](const std::vector<std::string>& cells, bool header) {
        std::string line = indent;
        for (size_t c = 0; c < cells.size(); ++c) {
            bool right = c < align.size() && align[c] == 'r';
            bool last = c + 1 == cells.size();
            std::string cell = right ? padLeft(cells[c], widths[c]) : (last ? cells[c] : padRight(cells[c], widths[c]));
            line += header ? term.bold(cell) : cell;
            if (!last) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        return line + "\n";
    };
    std::string text = format(headers, true);
    std::string rule = indent;
    for (size_t c = 0; c < widths.size(); ++c) {
        rule += std::string(widths[c], '-');
        if (c + 1 < widths.size()) rule += "  ";
    }
    text += rule + "\n";
    for (const auto& row : rows) text += format(row, false);
    return text;
}

// ---- Fields ------------------------------------------------------------------

Fields& Fields::add(const std::string& label, const std::string& value) {
    items.emplace_back(label, value);
    return *this;
}

std::string Fields::render(const Terminal& term) const {
    size_t width = 0;
    for (const auto& item : items) width = std::max(width, displayWidth(item.first));
    std::string text;
    std::string indent;
    if (!heading.empty()) {
        text += term.bold(heading) + "\n";
        indent = "  ";
    }
    for (const auto& item : items) text += indent + padRight(item.first, width) + "  " + item.second + "\n";
    return text;
}

} // namespace tavix
