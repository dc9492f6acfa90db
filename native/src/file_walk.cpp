// The Python source files below the installation's folders, for the scanner's list of files that
// are never user code. A walk meets every file of the installation (tens of thousands); the loop
// runs without the GIL and hands back the paths as bytes, which Python decodes as it decodes file
// names itself.
#include <dirent.h>
#include <sys/stat.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;

namespace vemo {
namespace {

bool is_folder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// As os.scandir's entries tell them: a link to a folder is a folder that is not descended into;
// any other entry, a dangling link included, is a file.
void python_files_below(const std::string& top, std::vector<std::string>& found) {
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
        const std::string folder = std::move(stack.back());
        stack.pop_back();
        DIR* handle = opendir(folder.c_str());
        if (handle == nullptr) continue;  // missing, not a folder or unreadable: passed over
        const std::string prefix = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
        while (const dirent* entry = readdir(handle)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            std::string path = prefix;
            path.append(name);
            bool folder_entry = false;
            bool link = false;
            switch (entry->d_type) {
                case DT_DIR:
                    folder_entry = true;
                    break;
                case DT_LNK:
                    link = true;
                    folder_entry = is_folder(path);
                    break;
                case DT_UNKNOWN: {
                    struct stat info;
                    if (lstat(path.c_str(), &info) == 0) {
                        link = S_ISLNK(info.st_mode);
                        folder_entry = link ? is_folder(path) : S_ISDIR(info.st_mode);
                    }
                    break;
                }
                default:
                    break;
            }
            if (folder_entry) {
                if (!link) stack.push_back(std::move(path));
            } else if (name.size() >= 3 && name.substr(name.size() - 3) == ".py") {
                found.push_back(std::move(path));
            }
        }
        closedir(handle);
    }
}

nb::list py_python_files_below(const std::vector<nb::bytes>& folders) {
    std::vector<std::string> tops;
    for (const nb::bytes& folder : folders) tops.emplace_back(folder.c_str(), folder.size());
    std::vector<std::string> found;
    {
        nb::gil_scoped_release release;
        for (const std::string& top : tops) python_files_below(top, found);
    }
    nb::list result;
    for (const std::string& path : found) result.append(nb::bytes(path.data(), path.size()));
    return result;
}

}  // namespace

void register_file_walk(nb::module_& m) {
    m.def("python_files_below", &py_python_files_below, nb::arg("folders"),
          "Paths (bytes) of the '.py' files below each folder (file-system bytes), as a\n"
          "walk finds them that does not follow links to folders and passes over unreadable ones.");
}

}  // namespace vemo
