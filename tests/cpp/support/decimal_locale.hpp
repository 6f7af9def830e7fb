// Puts the process in a locale whose decimal point is not '.' for a scope, as
// a Python program does with locale.setlocale(locale.LC_ALL, ...): a comma,
// as German and most of Europe write numbers, or U+066B, the Arabic decimal
// separator of the Persian and Pashto locales, two bytes in UTF-8. Each is
// compiled from a small source into a temporary folder, so no system locale
// is needed (only localedef).
#pragma once

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qelt::test {

class DecimalLocale {
public:
    enum class Point { Comma, Arabic };

    explicit DecimalLocale(Point which = Point::Comma) {
        std::string charmap =
            "<code_set_name> UTF-8\n<comment_char> %\n<escape_char> /\n<mb_cur_min> 1\n<mb_cur_max> 6\nCHARMAP\n";
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (int c = 0; c < 128; ++c) {
            const char h[2] = {kHex[c >> 4], kHex[c & 15]};
            charmap += std::string("<U00") + h[0] + h[1] + "> /x" + h[0] + h[1] + "\n";
        }
        charmap += "<U066B> /xd9/xab\n<U066C> /xd9/xac\nEND CHARMAP\n";
        dir_.write("charmap", charmap);
        const bool comma = which == Point::Comma;
        dir_.write("point.src", std::string("LC_NUMERIC\ndecimal_point \"") + (comma ? "<U002C>" : "<U066B>") +
                                    "\"\nthousands_sep \"" + (comma ? "<U002E>" : "<U066C>") +
                                    "\"\ngrouping 3;3\nEND LC_NUMERIC\n");
        // localedef fails its exit status for the categories left out; -c writes the locale all the same.
        const std::string cmd = "localedef -c -f '" + (dir_.path() / "charmap").string() + "' -i '" +
                                (dir_.path() / "point.src").string() + "' '" + (dir_.path() / "point").string() +
                                "' >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        locpath_.emplace("LOCPATH", dir_.path().string());
        old_ = std::setlocale(LC_ALL, nullptr);
        ok_ = std::setlocale(LC_ALL, "point") != nullptr && point() != ".";
    }
    ~DecimalLocale() { std::setlocale(LC_ALL, old_.c_str()); }
    DecimalLocale(const DecimalLocale&) = delete;
    DecimalLocale& operator=(const DecimalLocale&) = delete;

    // Whether the locale is in force.
    bool ok() const { return ok_; }
    // The locale's decimal point, as the C library writes it.
    static std::string point() { return std::localeconv()->decimal_point; }

private:
    TempDir dir_;
    std::optional<ScopedEnv> locpath_;
    std::string old_;
    bool ok_ = false;
};

// Each point the tests run under.
inline constexpr DecimalLocale::Point kDecimalPoints[] = {DecimalLocale::Point::Comma, DecimalLocale::Point::Arabic};

}  // namespace qelt::test
