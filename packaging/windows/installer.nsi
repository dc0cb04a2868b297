; Per-user installer of the TEVAK Jianying Bridge: no administrator rights, the program under
; %LOCALAPPDATA%\Programs, a Start-menu entry that opens the status page (starting the bridge
; when it does not run), start at login (a choice, on by default), the bridge started when
; installation ends and a finish page that offers its status page. Installed over a running
; bridge, it stops it, replaces it and starts it again. The uninstaller stops the bridge and
; removes the program and its entries, never the workspace or the configuration (those live
; in %LOCALAPPDATA%\TEVAK\JianyingBridge).
;
; For deployment by IT, silently and with the platform's settings written into the user's
; configuration (only these members are replaced; the rest of an existing file stays):
;   setup.exe /S /PLATFORM=https://platform.example /TOKEN=... /ORIGINS="https://a,https://b"
; With /BROWSERPOLICY=1 the origins are also let through Chrome's and Edge's Local Network
; Access by the user's own policies (HKCU\Software\Policies); the uninstaller removes exactly
; the entries it added.
; The executable writes them (--installer-settings), handed over in its environment rather
; than on a command line that other programs can read.
;
; Run by a person, without /PLATFORM= and with no platform in the configuration yet, it asks
; for the platform's address (and, optionally, the token) on a page of its own and writes them
; the same way.
;
; makensis -DEXE=<path of tevak-jianying-bridge.exe> -DVERSION=<x.y.z> -DICON=<bridge.ico>
;          -DPICTURE=<welcome.bmp> -DOUT=<setup.exe> installer.nsi

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "WinMessages.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "nsDialogs.nsh"
!include "StrFunc.nsh"
${StrStr}

!define PRODUCT "TEVAK Jianying Bridge"
!define EXE_NAME "tevak-jianying-bridge.exe"
!define WINDOW_CLASS "TevakJianyingBridge"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "TevakJianyingBridge"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TevakJianyingBridge"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"

Name "${PRODUCT}"
BrandingText " "
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "TEVAK"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURE}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${PICTURE}"
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_PARAMETERS "--open"
!define MUI_FINISHPAGE_RUN_TEXT "$(OpenStatusPage)"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
Page custom PlatformPage PlatformPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString NameMain ${LANG_ENGLISH} "TEVAK Jianying Bridge"
LangString NameMain ${LANG_SIMPCHINESE} "TEVAK 剪映桥接"
LangString DescMain ${LANG_ENGLISH} "The bridge between the production platform and Jianying: hands media to the editor and returns the exports."
LangString DescMain ${LANG_SIMPCHINESE} "连接制作平台与剪映的桥接程序：把素材交给剪映，并把导出的成片回传平台。"
LangString NameRun ${LANG_ENGLISH} "Start at login"
LangString NameRun ${LANG_SIMPCHINESE} "登录时启动"
LangString DescRun ${LANG_ENGLISH} "Starts the bridge whenever you log in to Windows, so that returns are never missed."
LangString DescRun ${LANG_SIMPCHINESE} "每次登录 Windows 时自动启动桥接程序，不错过任何回传。"
LangString OpenStatusPage ${LANG_ENGLISH} "Open the status page"
LangString OpenStatusPage ${LANG_SIMPCHINESE} "打开状态页"
LangString PlatformTitle ${LANG_ENGLISH} "Production platform"
LangString PlatformTitle ${LANG_SIMPCHINESE} "制作平台"
LangString PlatformSubtitle ${LANG_ENGLISH} "Where the bridge downloads media from and returns exports to."
LangString PlatformSubtitle ${LANG_SIMPCHINESE} "桥接程序从这里下载素材，并把导出的成片回传到这里。"
LangString PlatformIntro ${LANG_ENGLISH} "Enter the address of your studio's production platform, as your administrator gave it. You can leave it empty and set it later in config.json."
LangString PlatformIntro ${LANG_SIMPCHINESE} "请输入工作室制作平台的地址（由管理员提供）。也可以先留空，以后在 config.json 中设置。"
LangString PlatformLabel ${LANG_ENGLISH} "Platform address (https://…):"
LangString PlatformLabel ${LANG_SIMPCHINESE} "平台地址（https://…）："
LangString TokenLabel ${LANG_ENGLISH} "Access token (optional):"
LangString TokenLabel ${LANG_SIMPCHINESE} "访问令牌（可选）："
LangString PlatformBadForm ${LANG_ENGLISH} "The platform address must begin with https:// or http:// followed by the platform's host name, without spaces or quotes."
LangString PlatformBadForm ${LANG_SIMPCHINESE} "平台地址必须以 https:// 或 http:// 开头，后接平台的主机名，且不能包含空格或引号。"
LangString TokenBadForm ${LANG_ENGLISH} "The access token cannot contain spaces or quotes."
LangString TokenBadForm ${LANG_SIMPCHINESE} "访问令牌不能包含空格或引号。"
LangString SettingsNotWritten ${LANG_ENGLISH} "The settings could not be written into the configuration."
LangString SettingsNotWritten ${LANG_SIMPCHINESE} "无法把设置写入配置文件。"

Var PlatformField
Var TokenField
Var TypedPlatform
Var TypedToken

; The platform address the person's configuration already names ($0; empty when none or no
; file). The bridge writes its configuration one member per line, `"member": value`.
Function ConfiguredPlatform
  StrCpy $0 ""
  ClearErrors
  FileOpen $1 "$LOCALAPPDATA\TEVAK\JianyingBridge\config.json" r
  IfErrors done
  loop:
    FileRead $1 $2
    IfErrors closed
    ${StrStr} $3 $2 '"platform_base_url": "'
    StrCmp $3 "" loop
    StrCpy $3 $3 "" 22
    StrCpy $4 0
    value:
      StrCpy $5 $3 1 $4
      StrCmp $5 '"' found
      StrCmp $5 "" found
      IntOp $4 $4 + 1
      Goto value
    found:
      StrCpy $0 $3 $4
  closed:
  FileClose $1
  done:
FunctionEnd

; Whether $0 holds a space or a double quote: $1 is 1 if so ($R8 and $R9 are its own).
Function HasSpaceOrQuote
  StrCpy $1 0
  StrCpy $R8 0
  loop:
    StrCpy $R9 $0 1 $R8
    StrCmp $R9 "" done
    StrCmp $R9 " " found
    StrCmp $R9 '"' found
    IntOp $R8 $R8 + 1
    Goto loop
  found:
    StrCpy $1 1
  done:
FunctionEnd

Function PlatformPage
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PLATFORM=" $R1
  ${IfNot} ${Errors}
    Abort  ; given by IT
  ${EndIf}
  Call ConfiguredPlatform
  ${If} $0 != ""
    Abort  ; already set up: an upgrade keeps it
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "$(PlatformTitle)" "$(PlatformSubtitle)"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 30u "$(PlatformIntro)"
  Pop $0
  ${NSD_CreateLabel} 0 36u 100% 10u "$(PlatformLabel)"
  Pop $0
  ${NSD_CreateText} 0 48u 100% 13u "$TypedPlatform"
  Pop $PlatformField
  ${NSD_CreateLabel} 0 70u 100% 10u "$(TokenLabel)"
  Pop $0
  ${NSD_CreatePassword} 0 82u 100% 13u "$TypedToken"
  Pop $TokenField
  ${NSD_SetFocus} $PlatformField
  nsDialogs::Show
FunctionEnd

; The form only (the bridge checks the address itself when it starts): a scheme the bridge
; speaks, a host after it, and nothing that would split the settings handed over.
Function PlatformPageLeave
  ${NSD_GetText} $PlatformField $TypedPlatform
  ${NSD_GetText} $TokenField $TypedToken
  ${If} $TypedPlatform == ""
    Return
  ${EndIf}
  StrCpy $0 $TypedPlatform 8
  StrCpy $1 $TypedPlatform 7
  ${If} $0 == "https://"
    StrCpy $2 $TypedPlatform 1 8
  ${ElseIf} $1 == "http://"
    StrCpy $2 $TypedPlatform 1 7
  ${Else}
    StrCpy $2 ""
  ${EndIf}
  StrCpy $0 $TypedPlatform
  Call HasSpaceOrQuote
  ${If} $2 == ""
  ${OrIf} $2 == "/"
  ${OrIf} $1 == 1
    MessageBox MB_ICONEXCLAMATION "$(PlatformBadForm)"
    Abort
  ${EndIf}
  StrCpy $0 $TypedToken
  Call HasSpaceOrQuote
  ${If} $1 == 1
    MessageBox MB_ICONEXCLAMATION "$(TokenBadForm)"
    Abort
  ${EndIf}
FunctionEnd

; Asks a running bridge to stop as Windows asks a desktop program (WM_CLOSE to its hidden
; window) and waits up to ten seconds for it to be gone, so its file can be replaced.
!macro StopBridgeFunction un
  Function ${un}StopBridge
    StrCpy $1 0
    loop:
      FindWindow $0 "${WINDOW_CLASS}" ""
      IntCmp $0 0 done
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
      Sleep 200
      IntOp $1 $1 + 1
      IntCmp $1 50 done loop done
    done:
  FunctionEnd
!macroend
!insertmacro StopBridgeFunction ""
!insertmacro StopBridgeFunction "un."

; The settings IT gave on the command line, or the person on the platform page: the
; executable picks /PLATFORM=, /TOKEN= and /ORIGINS= out of the installer's parameters, handed
; over in its environment.
Function WriteDeploymentSettings
  ${GetParameters} $R0
  ${If} $TypedPlatform != ""
    StrCpy $R0 '$R0 /PLATFORM="$TypedPlatform"'
  ${EndIf}
  ${If} $TypedToken != ""
    StrCpy $R0 '$R0 /TOKEN="$TypedToken"'
  ${EndIf}
  System::Call 'kernel32::SetEnvironmentVariable(t "TEVAK_SETUP_ARGS", t R0)i'
  ExecWait '"$INSTDIR\${EXE_NAME}" --installer-settings' $0
  ${If} $0 != 0
    SetErrorLevel 2
    MessageBox MB_ICONSTOP "$(SettingsNotWritten)" /SD IDOK
  ${EndIf}
FunctionEnd

Section "!$(NameMain)" SecMain
  SectionIn RO
  Call StopBridge
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call WriteDeploymentSettings

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  ; Earlier versions' entry opened the health reply on a fixed port.
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} status.url"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "--open" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "TEVAK"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "$(NameRun)" SecRun
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE_NAME}"'
SectionEnd

Section "-Start now"
  Exec '"$INSTDIR\${EXE_NAME}"'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DescMain)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecRun} $(DescRun)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  Call un.StopBridge
  ; What /BROWSERPOLICY=1 added to the browsers' policies, and nothing else.
  ExecWait '"$INSTDIR\${EXE_NAME}" --remove-browser-policies'
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "${SHORTCUT}"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT} status.url"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
