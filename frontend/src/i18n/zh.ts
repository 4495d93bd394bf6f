// Chinese texts for part of the keys; every other key shows in English.
import type { Tree } from "./i18n";

export const zh: Tree = {
  sidebar: {
    newChat: "新对话",
    knowledge: "知识库",
    settings: "设置",
    settingsUpdate: "设置 · 有可用更新",
    hide: "隐藏侧边栏",
    show: "显示侧边栏",
    history: "对话",
    updateRelaunch: "重新启动以更新",
    updateRestarting: "正在重新启动…",
  },
  outage: {
    dismiss: "关闭",
  },
  knowledgeRestore: {
    label: "找回 Tolk 的笔记",
    text: "你之前在这台电脑上使用过 Tolk。登录即可找回 Tolk 的笔记。",
    signIn: "登录",
    prompt: "登录以找回 Tolk 的笔记",
    help: "输入你在 Tolk 使用的邮箱，我们会发送登录链接。",
    dismiss: "关闭",
  },
  signIn: {
    send: "发送链接",
    sending: "正在发送…",
    cancel: "算了",
    differentEmail: "使用其他邮箱",
  },
  settings: {
    eyebrow: "你的 Tolk",
    title: "设置",
    account: {
      title: "账户",
      signOut: "退出登录",
    },
    appearance: {
      title: "外观",
      followsOs: "跟随系统",
      alwaysLight: "始终浅色",
      alwaysDark: "始终深色",
      system: "系统",
      light: "浅色",
      dark: "深色",
    },
    help: {
      title: "帮助与反馈",
      email: "邮件联系支持",
      faq: "帮助与常见问题",
    },
    channel: {
      title: "发布渠道",
      recommended: "推荐",
      earlyAccess: "抢先体验",
      stable: "稳定版",
      preview: "预览版",
    },
    about: {
      title: "关于",
      downloading: "正在下载…",
      checking: "正在检查…",
      upToDate: "已是最新",
      relaunch: "重新启动以更新",
      check: "检查更新",
    },
  },
  launch: {
    ready: "正在准备",
    reopens: "Tolk 马上会重新打开。",
  },
  update: {
    later: "稍后",
    now: "立即更新",
    updating: "正在更新…",
  },
  welcome: {
    heading: "说说哪里出了问题。",
    line: "剩下的交给 Tolk。",
  },
};
