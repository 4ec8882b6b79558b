#pragma once
// Runs code under a locale whose decimal mark is a comma, as a Qt program does after it
// takes LANG=de_DE.UTF-8 from the environment. Test-only.
#include <clocale>
#include <cstring>
#include <locale>
#include <string>

namespace hand::test {

/// Sets the C and C++ global locales to an installed comma-decimal locale for its
/// lifetime and puts the previous ones back. name() is empty when none is installed.
class CommaLocale {
public:
    CommaLocale() : saved_c_(std::setlocale(LC_ALL, nullptr)) {
        for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "ru_RU.UTF-8"}) {
            if (std::setlocale(LC_ALL, candidate) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                name_ = candidate;
                try {
                    saved_cpp_ = std::locale::global(std::locale(candidate));
                } catch (const std::exception&) {
                }
                return;
            }
        }
        std::setlocale(LC_ALL, saved_c_.c_str());
    }
    ~CommaLocale() {
        std::locale::global(saved_cpp_);
        std::setlocale(LC_ALL, saved_c_.c_str());
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string saved_c_;
    std::locale saved_cpp_ = std::locale();
    std::string name_;
};

}  // namespace hand::test
