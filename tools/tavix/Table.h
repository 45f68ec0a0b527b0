// Aligned text: tables with a header and a rule, and label/value blocks.
#pragma once

#include "Terminal.h"

#include <string>
#include <utility>
#include <vector>

namespace tavix {

// Columns separated by two spaces, a rule under the header. `align` holds
// 'l' or 'r' per column (missing ones are 'l').
class Table {
public:
    Table(std::vector<std::string> headers, std::string align = std::string());
    void add(std::vector<std::string> row);
    std::string render(const Terminal& term, const std::string& indent = std::string()) const;
    bool empty() const { return rows.empty(); }

private:
    std::vector<std::string> headers;
    std::string align;
    std::vector<std::vector<std::string>> rows;
};

// "Label     value" lines with the values aligned, under an optional heading.
class Fields {
public:
    explicit Fields(std::string heading = std::string()) : heading(std::move(heading)) {}
    Fields& add(const std::string& label, const std::string& value);
    std::string render(const Terminal& term) const;

private:
    std::string heading;
    std::vector<std::pair<std::string, std::string>> items;
};

} // namespace tavix
