#pragma once
// What the notification-area icon, its menu, the notifications and the start-failure message
// box say, one table per language. The language follows the person's Windows UI language.

#include <string_view>

namespace bridge {

enum class Language { english, chinese };

struct DesktopWords {
  std::string_view product;
  // Tooltips: the product name, a line break, then one of these.
  std::string_view state_running;
  std::string_view state_trouble;
  std::string_view state_unreachable;
  std::string_view state_paused;
  // The icon's menu.
  std::string_view menu_open_page;
  std::string_view menu_open_workspace;
  std::string_view menu_pause;
  std::string_view menu_resume;
  std::string_view menu_start_at_login;
  std::string_view menu_quit;
  // Notifications: a title, then the file or handoff and the reason on the next lines.
  std::string_view notice_returned;
  std::string_view notice_return_failed;
  std::string_view notice_download_failed;
  std::string_view notice_unreachable;
  std::string_view notice_unreachable_text;
  // The message box of a start that failed: title, then this before the file and the problem.
  std::string_view start_failed_title;
  std::string_view start_failed_text;
  std::string_view start_failed_file;
  std::string_view start_failed_log;
};

inline constexpr DesktopWords kEnglishDesktopWords{
    "TEVAK Jianying Bridge",
    "Running",
    "Returns are failing",
    "The platform cannot be reached",
    "Returns are paused",
    "Open the status page",
    "Open the workspace folder",
    "Pause returns",
    "Resume returns",
    "Start at login",
    "Quit",
    "Export returned",
    "Return failed",
    "Download failed",
    "Platform unreachable",
    "Returns wait until the platform can be reached again.",
    "TEVAK Jianying Bridge could not start",
    "The bridge could not start.",
    "Configuration file:",
    "Log:",
};

inline constexpr DesktopWords kChineseDesktopWords{
    "TEVAK 剪映桥接",
    "运行中",
    "回传失败",
    "无法连接平台",
    "回传已暂停",
    "打开状态页",
    "打开工作区文件夹",
    "暂停回传",
    "恢复回传",
    "登录时启动",
    "退出",
    "导出已回传",
    "回传失败",
    "下载失败",
    "无法连接平台",
    "平台恢复连接后将继续回传。",
    "TEVAK 剪映桥接无法启动",
    "桥接程序无法启动。",
    "配置文件：",
    "日志：",
};

inline const DesktopWords& desktop_words(Language language) {
  return language == Language::chinese ? kChineseDesktopWords : kEnglishDesktopWords;
}

}  // namespace bridge
