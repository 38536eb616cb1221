// The feature guides: onboarding steps and the reference of every feature, with the checks
// that tell whether it works.

export interface GuideIssue {
  symptom: string;
  steps: string[];
  verify: string;
}

export interface Guide {
  id: string;
  title: string;
  section: string;
  path: string;
  page: string;
  status: string;
  summary: string;
  requires: string[];
  steps: string[];
  examples: string[];
  issues: GuideIssue[];
  limits: string;
  localOnly?: boolean;
}

export const GUIDE_REVISION = 1;
export const ONBOARDING = ['start', 'remote', 'dictation', 'radezer', 'modules', 'feedback'];
const BUILT_IN = '内置功能／按需开启';

export const GUIDES: Guide[] = [
  {
    id: 'start',
    title: '第一次使用岚咏',
    section: '入门',
    path: '顶部 → 新手指引',
    page: 'connection',
    status: BUILT_IN,
    summary: '第一次先完成遥控器连接和语音打字。岚宝聊天、家居和其他控制功能可按需要开启。',
    requires: ['Windows 电脑，蓝牙已开启', '有电的小米 RC001 遥控器'],
    steps: [
      '先点击下方“下一步”，了解遥控器连接方法；本次公测支持小米 RC001',
      '在“设备连接”页选择遥控器并完成配对，等待状态显示“已连接”',
      '按“配置遥控器语音打字”的步骤检查虚拟声卡和微信输入法',
      '打开记事本，按住遥控器语音键说一句话，确认文字出现在输入框',
      '每页可点击“前往对应设置”操作；从页面顶部“继续新手指引”接着看，暂时跳过不会修改原配置',
    ],
    examples: ['教我第一次使用岚咏', '语音打字和岚宝聊天有什么区别'],
    issues: [
      {
        symptom: '不知道先设置什么',
        steps: ['先在“设备连接”连上遥控器', '再按语音打字指引检查声音路径', '在记事本里按住语音键试说一句'],
        verify: '输入框出现与实际说话一致的文字',
      },
      {
        symptom: '看不到某个菜单',
        steps: ['打开左侧“添加功能”', '找到对应功能并点击“＋ 添加功能”', '回到左侧菜单查看'],
        verify: '对应菜单出现；出现菜单不代表已连接',
      },
    ],
    limits: '阅读完成不代表设备配置或功能测试完成。',
  },
  {
    id: 'remote',
    title: '小米遥控器连接与语音',
    section: '设备与输入',
    path: '左侧 → 设备连接',
    page: 'connection',
    status: BUILT_IN,
    summary: '先在 Windows 蓝牙设置里配对小米 RC001，再在岚咏里选择它并等待语音功能确认完成。',
    requires: ['Windows 电脑，蓝牙已开启', '有电的小米 RC001 遥控器，离电脑不超过 3 米'],
    steps: [
      '同时按住遥控器“主页”和“菜单”键，直到指示灯闪烁，进入配对状态',
      '在 Windows“设置 → 蓝牙和其他设备”中添加设备并选择这台遥控器',
      '回到岚咏“设备连接”页，点击扫描已配对设备并选择这台遥控器',
      '等待状态从“正在确认语音功能”变为“已连接”',
      '按住语音键说话，状态会显示“正在接收语音”',
    ],
    examples: ['遥控器连不上怎么办', '怎样让遥控器重新配对'],
    issues: [
      {
        symptom: '扫描不到遥控器',
        steps: ['确认遥控器已在 Windows 蓝牙设置里显示为已配对', '更换电池后再按任意键唤醒', '点击重新扫描'],
        verify: '列表中出现遥控器名称，选择后状态变为“已连接”',
      },
      {
        symptom: '状态一直显示“正在等待遥控器重连”',
        steps: ['按一下遥控器任意键唤醒', '把遥控器靠近电脑', '仍不恢复时在 Windows 蓝牙设置里删除后重新配对'],
        verify: '状态回到“已连接”，按住语音键时显示“正在接收语音”',
      },
    ],
    limits: '连接就绪只说明蓝牙链路可用，语音能否打出文字还要按语音打字指引实际试说。',
  },
  {
    id: 'dictation',
    title: '配置遥控器语音打字',
    section: '设备与输入',
    path: '左侧 → 设备连接 → 语音打字设置',
    page: 'voice-input',
    status: BUILT_IN,
    summary: '遥控器的声音经虚拟声卡送进微信输入法，由输入法把话变成文字打到当前输入框。',
    requires: ['已连接的小米 RC001 遥控器', '已安装微信输入法', '已安装 VB-Audio 虚拟声卡（可在页面内安装）'],
    steps: [
      '在“语音打字设置”中确认虚拟声卡已安装，未安装时点击安装并按系统提示授权',
      '语音输出设备选择“CABLE Input (VB-Audio Virtual Cable)”',
      '在微信输入法的语音设置里把麦克风选为“CABLE Output (VB-Audio Virtual Cable)”',
      '按页面提示设置按住说话快捷键，与微信输入法的语音快捷键保持一致',
      '打开记事本，按住遥控器语音键说话，松开后检查文字',
    ],
    examples: ['语音打字没有反应怎么办', '怎样检查虚拟声卡'],
    issues: [
      {
        symptom: '按住语音键后没有文字',
        steps: ['确认语音输出显示“已就绪”', '检查微信输入法的麦克风是否为 CABLE Output', '检查按住说话快捷键是否与输入法一致'],
        verify: '记事本里出现与实际说话一致的文字',
      },
      {
        symptom: '文字断断续续或只出现一半',
        steps: ['说完后稍等再松开语音键', '让遥控器靠近电脑，避免蓝牙干扰'],
        verify: '连续说三句话，文字完整出现',
      },
    ],
    limits: '语音识别由微信输入法完成，识别准确度取决于输入法和网络。',
  },
  {
    id: 'buttons',
    title: '按键映射与场景方案',
    section: '设备与输入',
    path: '左侧 → 按键预设',
    page: 'buttons',
    status: BUILT_IN,
    summary: '为遥控器的每个按键设置单击、双击和长按动作，并按前台软件自动切换场景方案。',
    requires: ['已添加“遥控器高级设置”功能', '已连接的遥控器'],
    steps: [
      '在“添加功能”中添加“遥控器高级设置”',
      '打开“按键预设”，选择一个按键和触发方式',
      '选择动作类型：快捷键、打开应用、滚轮或鼠标，并保存',
      '需要时在“场景方案”里添加方案，并设置按前台程序切换的规则',
      '按一下遥控器对应按键，确认动作执行',
    ],
    examples: ['把返回键设成 Esc', '怎样让遥控器在 PPT 里翻页'],
    issues: [
      {
        symptom: '按键没有执行设置的动作',
        steps: ['确认按键预设的总开关已开启', '确认当前方案就是编辑的方案', '查看页面上的按键测试是否收到按下'],
        verify: '按下按键时页面对应格子闪亮，动作在前台软件中生效',
      },
    ],
    limits: '部分软件以管理员身份运行时，普通权限无法向它发送按键。',
  },
  {
    id: 'keyboard',
    title: '普通键盘快捷键',
    section: '设备与输入',
    path: '左侧 → 岚宝AI → 电脑键盘快捷键',
    page: 'keyboard-shortcuts',
    status: BUILT_IN,
    summary: '没有遥控器时，也可以用电脑键盘上的快捷键让岚宝听你说话。',
    requires: ['已添加“岚宝 AI”功能', '电脑麦克风可用'],
    steps: [
      '打开“岚宝AI → 电脑键盘快捷键”',
      '点击要修改的快捷键并按下新的组合键',
      '保存后按住快捷键对电脑麦克风说话',
    ],
    examples: ['岚宝的键盘快捷键是什么', '怎样改成别的快捷键'],
    issues: [
      {
        symptom: '按快捷键没有反应',
        steps: ['确认岚宝显示“岚宝运行中”', '换一个不与其他软件冲突的组合键', '点击刷新重新读取快捷键'],
        verify: '按住快捷键时岚宝状态显示“说话中...”',
      },
    ],
    limits: '快捷键被其他软件占用时无法生效。',
  },
  {
    id: 'radezer',
    title: '岚宝 AI 对话',
    section: '岚宝 AI',
    path: '左侧 → 岚宝AI → 连接与语音',
    page: 'radezer',
    status: BUILT_IN,
    summary: '岚宝是语音助手：按住语音键和它说话，它会回答问题，也能按你的允许操作电脑。',
    requires: ['已添加“岚宝 AI”功能', '已登录岚咏云端账号', '电脑可以上网'],
    steps: [
      '在“添加功能”中添加“岚宝 AI”，等待运行组件下载并校验',
      '打开“岚宝AI”，开启岚宝并等待状态显示“岚宝运行中”',
      '打开“岚宝听我说话”，按住语音键提问',
      '需要语音回答时打开“岚宝语音输出”',
    ],
    examples: ['今天天气怎么样', '帮我总结一下剪贴板里的内容'],
    issues: [
      {
        symptom: '岚宝一直显示未运行',
        steps: ['点击“启动岚宝”', '确认运行组件已下载', '在“我的 → 云端账号”检查登录状态'],
        verify: '状态显示“岚宝运行中”',
      },
      {
        symptom: '说话后岚宝没有回答',
        steps: ['确认“岚宝听我说话”已开启', '检查网络连接', '查看页面上的状态提示'],
        verify: '胶囊或页面出现岚宝的回答文字',
      },
    ],
    limits: '岚宝对话需要网络；回答内容由 AI 生成，请自行核对重要信息。',
  },
  {
    id: 'subtitle',
    title: '字幕胶囊与显示',
    section: '岚宝 AI',
    path: '左侧 → 设备连接 → AI工作台 → 胶囊与字幕',
    page: 'radezer-display',
    status: BUILT_IN,
    summary: 'AI胶囊是桌面上的小浮窗，显示岚宝状态、按键场景和说话字幕。',
    requires: ['已在“添加功能”中启用 AI胶囊'],
    steps: [
      '在“添加功能”中点击“＋ 启用胶囊”',
      '在胶囊与字幕设置中选择要显示的内容',
      '拖动胶囊到合适位置，不用时点击“−”收起',
    ],
    examples: ['怎样关闭字幕', '胶囊挡住了窗口怎么办'],
    issues: [
      {
        symptom: '看不到胶囊',
        steps: ['确认胶囊已启用', '检查是否被收起到屏幕边缘', '在设置中关闭后重新启用'],
        verify: '桌面出现胶囊并显示当前状态',
      },
    ],
    limits: '全屏游戏或视频播放时胶囊可能被遮挡。',
  },
  {
    id: 'ai-work',
    title: 'AI 工作台与状态颜色',
    section: '岚宝 AI',
    path: '左侧 → 设备连接 → AI工作台',
    page: 'ai-work',
    status: BUILT_IN,
    summary: 'AI 工作台收集 Codex、Kimi 等 AI 软件的工作状态，用胶囊颜色提示完成、等待和出错。',
    requires: ['已添加“岚宝 AI”功能', '岚宝运行中'],
    steps: [
      '打开“AI工作台”，确认工作状态采集服务已连接',
      '按页面提示配置要接入的 AI 软件',
      '为每种状态选择颜色并保存',
      '让 AI 软件执行一次任务，查看胶囊颜色变化',
    ],
    examples: ['Codex 完成后怎样提醒我', '状态颜色是什么意思'],
    issues: [
      {
        symptom: '一直显示等待 AI 事件',
        steps: ['确认接入配置显示“已配置”', '按首次信任说明在 AI 软件中允许插件', '让 AI 软件执行一次新任务'],
        verify: '状态行显示软件名称和当前状态',
      },
    ],
    limits: '只有已接入的 AI 软件会上报状态；配置就绪不代表已经接通。',
  },
  {
    id: 'modules',
    title: '添加与移除功能',
    section: '管理',
    path: '左侧 → 添加功能',
    page: 'modules',
    status: BUILT_IN,
    summary: '基础版只做遥控器选择与语音打字，其他功能在“添加功能”中按需添加，随时可以移除。',
    requires: ['需要运行组件的功能要能连接网络下载'],
    steps: [
      '打开“添加功能”，在“功能目录”里查看可选功能',
      '点击“＋ 添加功能”，同时需要的功能会一起启用',
      '在“已添加”里查看已开启的功能，不需要时点击“移除功能”',
      '想回到简单模式时点击“仅保留语音输入”',
    ],
    examples: ['怎样添加家居控制', '移除功能会删除我的设置吗'],
    issues: [
      {
        symptom: '添加功能后菜单没有出现',
        steps: ['查看页面上的错误提示', '等待组件下载校验完成', '点击重试重新读取功能设置'],
        verify: '左侧“已添加”分组中出现对应菜单',
      },
    ],
    limits: '移除表示停用，已下载的文件和原有配置会保留。',
  },
  {
    id: 'desktop',
    title: '电脑控制与应用文件',
    section: 'MCP 扩展',
    path: '左侧 → MCP 扩展 → 工具',
    page: 'mcp',
    status: BUILT_IN,
    summary: '添加 Windows 电脑控制后，岚宝可以按你的语音打开软件、查找文件和调整系统设置。',
    requires: ['已添加“MCP 扩展”和“岚宝 AI”功能', '在“权限管理”中允许电脑控制'],
    steps: [
      '打开“MCP 扩展”，在可添加工具中添加“Windows 电脑控制”',
      '填写接入地址后启动桥接，等待状态显示“桥接运行中”',
      '在“我的 → 权限管理”中打开“电脑控制与文件工具”',
      '对岚宝说“打开记事本”试一试',
    ],
    examples: ['帮我打开下载文件夹', '把屏幕亮度调低一点'],
    issues: [
      {
        symptom: '岚宝说没有权限',
        steps: ['打开“我的 → 权限管理”', '开启“电脑控制与文件工具”', '重新说一次指令'],
        verify: '指令执行，岚宝回复已完成',
      },
    ],
    limits: '涉及删除文件等操作时岚宝会先请你确认；管理员权限的软件可能无法控制。',
  },
  {
    id: 'wechat',
    title: '微信预设与发送',
    section: 'MCP 扩展',
    path: '左侧 → MCP 扩展 → 微信',
    page: 'wechat',
    status: BUILT_IN,
    summary: '为常联系的人设置叫法，之后说“给妈妈发微信说我到了”就能发送。',
    requires: ['已添加“微信控制”功能', '电脑版微信已登录'],
    steps: [
      '打开“微信”页，添加联系人：填写微信里的准确名字和你平时的叫法',
      '选择发送方式：发送前确认或自动发送',
      '对岚宝说“给某某发微信说……”',
      '按提示确认后检查微信里的消息',
    ],
    examples: ['给妈妈发微信说我晚点到', '微信叫法怎么设置'],
    issues: [
      {
        symptom: '岚宝找不到联系人',
        steps: ['检查准确名字是否与微信里完全一致', '给这个人添加更多叫法', '保存后重试'],
        verify: '微信里出现刚才说的消息',
      },
    ],
    limits: '发送依赖电脑版微信界面，微信更新后可能需要等待适配。',
  },
  {
    id: 'home',
    title: 'Home System 家居控制',
    section: 'Home System',
    path: '左侧 → Home System',
    page: 'home',
    status: BUILT_IN,
    summary: '登录云端账号并授权米家或涂鸦后，可以在这里查看和控制家里的设备。',
    requires: ['已添加“Home System”和“云端账号”功能', '已登录岚咏云端账号', '米家或涂鸦账号'],
    steps: [
      '在“我的 → 云端账号”登录岚咏账号',
      '打开“Home System → 家居连接”，用米家或涂鸦账号授权',
      '在“全部设备与状态”里查看设备，点击开关控制',
      '需要时为不想被语音控制的设备设置禁止控制',
    ],
    examples: ['把客厅灯关掉', '家里空调现在多少度'],
    issues: [
      {
        symptom: '设备列表是空的',
        steps: ['确认家居连接显示已授权', '点击刷新', '在米家或涂鸦 App 中确认设备在线'],
        verify: '设备出现在列表中并显示当前状态',
      },
    ],
    limits: '设备控制经由云端服务，网络断开时无法控制。',
  },
  {
    id: 'documents',
    title: '文档编辑与排版',
    section: 'MCP 扩展',
    path: '左侧 → MCP 扩展 → 工具 → 文档编辑',
    page: 'mcp',
    status: BUILT_IN,
    summary: '添加文档编辑工具后，岚宝可以帮你在 Word 文档里插入内容、调整格式和排版。',
    requires: ['已添加“MCP 扩展”和“岚宝 AI”功能', '电脑已安装 Word 或 WPS'],
    steps: [
      '在“MCP 扩展”的可添加工具中添加“文档编辑”',
      '打开要编辑的文档并把光标放到要修改的位置',
      '对岚宝说出要做的修改，例如“把这一段改成 1.5 倍行距”',
      '检查文档结果，不满意时按 Ctrl+Z 撤销',
    ],
    examples: ['把标题设成一级标题', '删除文档最后的空白页'],
    issues: [
      {
        symptom: '修改没有出现在文档里',
        steps: ['确认文档窗口在最前面', '确认桥接运行中', '把指令说得更具体后重试'],
        verify: '文档中出现对应的修改',
      },
    ],
    limits: '复杂排版需要人工核对；文档内容会发送给 AI 处理。',
  },
  {
    id: 'spreadsheets',
    title: '表格编辑与排版',
    section: 'MCP 扩展',
    path: '左侧 → MCP 扩展 → 工具 → 表格编辑',
    page: 'mcp',
    status: BUILT_IN,
    summary: '添加表格编辑工具后，岚宝可以帮你在 Excel 表格里填写、计算和调整格式。',
    requires: ['已添加“MCP 扩展”和“岚宝 AI”功能', '电脑已安装 Excel 或 WPS 表格'],
    steps: [
      '在“MCP 扩展”的可添加工具中添加“表格编辑”',
      '打开要编辑的表格并选中相关区域',
      '对岚宝说出要做的事，例如“给这一列求和”',
      '检查表格结果，不满意时按 Ctrl+Z 撤销',
    ],
    examples: ['把第一行加粗并冻结', '按金额从大到小排序'],
    issues: [
      {
        symptom: '岚宝改错了单元格',
        steps: ['先选中要处理的区域再说指令', '在指令里说出列名或单元格位置', '按 Ctrl+Z 撤销后重试'],
        verify: '只有选中区域发生了预期的变化',
      },
    ],
    limits: '公式结果请自行核对；表格内容会发送给 AI 处理。',
  },
  {
    id: 'presentations',
    title: 'PPT 制作',
    section: 'MCP 扩展',
    path: '左侧 → MCP 扩展 → 工具 → PPT 制作',
    page: 'mcp',
    status: BUILT_IN,
    summary: '添加 PPT 制作工具后，岚宝可以按你的描述生成幻灯片大纲和页面。',
    requires: ['已添加“MCP 扩展”和“岚宝 AI”功能', '电脑已安装 PowerPoint 或 WPS 演示'],
    steps: [
      '在“MCP 扩展”的可添加工具中添加“PPT 制作”',
      '对岚宝说出主题和页数，例如“做一份 5 页的产品介绍”',
      '等待生成完成后打开文件检查',
      '需要修改时说出具体页码和要改的内容',
    ],
    examples: ['做一份周报 PPT', '把第三页换成图表'],
    issues: [
      {
        symptom: '生成时间很长',
        steps: ['减少页数或内容', '确认网络连接正常', '等待岚宝提示完成后再打开文件'],
        verify: '生成的文件可以正常打开并包含要求的页数',
      },
    ],
    limits: '生成的内容需要人工检查和调整。',
  },
  {
    id: 'printing',
    title: '图片与文件打印',
    section: 'MCP 扩展',
    path: '左侧 → MCP 扩展 → 工具 → 图片与文件打印',
    page: 'mcp',
    status: BUILT_IN,
    summary: '添加打印工具后，可以对岚宝说“把这个文件打印两份”。',
    requires: ['已添加“MCP 扩展”和“岚宝 AI”功能', '已在 Windows 中安装并连接打印机'],
    steps: [
      '在“MCP 扩展”的可添加工具中添加“图片与文件打印”，按提示完成设置',
      '在 Windows 中打印一张测试页，确认打印机可用',
      '对岚宝说出文件和份数',
      '在打印机上取回打印结果',
    ],
    examples: ['把桌面上的报告打印一份', '打印刚才的图片'],
    issues: [
      {
        symptom: '没有打印出来',
        steps: ['检查打印机是否开机并有纸', '在 Windows 打印队列中查看任务', '确认默认打印机选择正确'],
        verify: '打印机打出对应文件',
      },
    ],
    limits: '特殊纸张和双面打印请在打印机设置中调整。',
  },
  {
    id: 'permissions',
    title: '权限与自动控制',
    section: '管理',
    path: '我的 → 权限管理',
    page: 'permissions',
    status: BUILT_IN,
    summary: '权限决定岚宝语音可以动哪些东西：修改设置、提交反馈、控制电脑、家居和微信。',
    requires: ['已添加“岚宝 AI”功能'],
    steps: [
      '打开“我的 → 权限管理”',
      '逐项查看五个权限开关，只打开需要的',
      '修改后看到“权限已保存，下次工具调用立即生效。”即完成',
      '下方设备状态可检查蓝牙、按键和音频是否可用',
    ],
    examples: ['岚宝能控制我的电脑吗', '怎样禁止岚宝发微信'],
    issues: [
      {
        symptom: '开关无法切换',
        steps: ['等待上一次保存完成', '重新打开此页读取权限', '确认岚咏仍在运行'],
        verify: '开关保持在新的位置并显示已保存',
      },
    ],
    limits: '关闭权限后岚宝会拒绝相关指令，已执行的操作不会撤回。',
  },
  {
    id: 'cloud',
    title: '云端账号与预设同步',
    section: '管理',
    path: '我的 → 云端账号',
    page: 'cloud',
    status: BUILT_IN,
    summary: '登录岚咏云端账号后，可以保存按键预设、自动备份配置，并在换电脑时恢复。',
    requires: ['已添加“云端账号”功能', '手机号'],
    steps: [
      '在“添加功能”中添加“云端账号”',
      '打开“我的 → 云端账号”，用手机号和验证码登录',
      '在“我的预设”里保存当前按键配置',
      '需要时开启自动备份并选择备份间隔',
    ],
    examples: ['怎样把配置同步到另一台电脑', '自动备份多久一次'],
    issues: [
      {
        symptom: '收不到验证码',
        steps: ['确认手机号是 11 位', '等待倒计时结束后重发', '检查短信拦截'],
        verify: '登录后页面显示手机号和昵称',
      },
    ],
    limits: '云端备份不包含登录凭据；换电脑后应用路径可能需要重新选择。',
  },
  {
    id: 'appearance',
    title: '主题与页面显示',
    section: '管理',
    path: '我的 → 外观与启动',
    page: 'appearance',
    status: BUILT_IN,
    summary: '选择浅色、深色或跟随系统的界面颜色，并设置登录时是否自动启动岚咏。',
    requires: [],
    steps: ['打开“我的 → 外观与启动”', '在“系统”“浅色”“深色”中选择一种', '需要开机即用时打开“登录时自动启动”'],
    examples: ['切换到深色模式', '怎样让岚咏开机自动启动'],
    issues: [
      {
        symptom: '提示外观设置保存失败',
        steps: ['稍等片刻后重新选择', '重启岚咏后再试'],
        verify: '界面颜色改变，重启后仍保持',
      },
    ],
    limits: '“系统”选项跟随 Windows 的应用颜色模式。',
  },
  {
    id: 'backup',
    title: '配置备份与迁移',
    section: '管理',
    path: '我的 → 备份与迁移',
    page: 'backup',
    status: BUILT_IN,
    summary: '把按键预设、微信预设和本地自动化导出成一个文件，换电脑或重装后再导入恢复。',
    requires: [],
    steps: [
      '打开“我的 → 备份与迁移”，勾选要导出的内容',
      '点击“导出所选配置”并选择保存位置',
      '在新电脑上点击“选择配置文件导入”，确认要恢复的内容',
      '点击“恢复所选配置”，导入的定时任务默认暂停，检查后手动启用',
    ],
    examples: ['怎样备份我的按键设置', '恢复配置会覆盖现在的设置吗'],
    issues: [
      {
        symptom: '提示恢复失败',
        steps: ['阅读提示中的原因', '确认文件来自岚咏导出且未被修改', '原配置已保留，可修正后重试'],
        verify: '页面显示“配置已恢复”，按键预设与文件一致',
      },
    ],
    limits: '文件不包含登录凭据；恢复会替换所选项目的当前配置。',
  },
  {
    id: 'feedback',
    title: '反馈问题与日志',
    section: '管理',
    path: '我的 → 反馈与诊断',
    page: 'feedback',
    status: BUILT_IN,
    summary: '遇到问题时生成诊断摘要或打开日志目录，把它和问题描述一起发给技术支持。',
    requires: [],
    steps: [
      '打开“我的 → 反馈与诊断”',
      '点击“生成摘要”，检查内容后点击“复制摘要”',
      '需要日志时点击“打开日志目录”',
      '把摘要、日志和问题经过一起发给技术支持',
    ],
    examples: ['怎样反馈一个问题', '日志文件在哪里'],
    issues: [
      {
        symptom: '复制摘要没有反应',
        steps: ['先点击“生成摘要”', '在页面内选中摘要文字手动复制'],
        verify: '粘贴后能看到完整的诊断摘要',
      },
    ],
    limits: '诊断摘要不包含登录凭据；发送前可在页面内检查全部内容。',
  },
  {
    id: 'update',
    title: '安装、升级与启动故障',
    section: '管理',
    path: '我的 → 关于与更新',
    page: 'about',
    status: BUILT_IN,
    summary: '在“关于与更新”查看版本并在软件内升级；界面打不开时可以重新加载或打开日志目录。',
    requires: ['升级时电脑可以上网'],
    steps: [
      '打开“我的 → 关于与更新”，点击“检查更新”',
      '发现新版本时点击“下载并升级”，完成后岚咏会自动重新打开',
      '界面提示暂时未能加载时，先点击“重新加载界面”',
      '仍无法打开时点击“打开日志目录”，把日志发给技术支持',
    ],
    examples: ['怎样升级到最新版', '界面打不开怎么办'],
    issues: [
      {
        symptom: '检查更新失败',
        steps: ['确认网络连接', '稍后再点“检查更新”'],
        verify: '页面显示“当前已是最新版本。”或发现新版本',
      },
    ],
    limits: '升级过程中请勿关闭电脑；账号、按键预设和组件在升级后保留。',
  },
  {
    id: 'ha',
    title: 'Home Assistant',
    section: '扩展教程',
    path: '左侧 → MCP 扩展 → 工具 → Home Assistant',
    page: 'mcp',
    status: '目录项／需自行配置验证',
    summary: '已有自建 Home Assistant 的用户，可以把它作为 MCP 工具接入，让岚宝控制其中的设备。',
    requires: ['已添加“MCP 扩展”和“岚宝 AI”功能', '可从本机访问的 Home Assistant 地址和长期访问令牌'],
    steps: [
      '在 Home Assistant 中开启 MCP 服务并创建长期访问令牌',
      '在“MCP 扩展”的可添加工具中选择“Home Assistant”，填写地址和令牌',
      '启动桥接并等待状态显示在线',
      '对岚宝说出设备名称和动作试一试',
    ],
    examples: ['用 Home Assistant 打开书房灯', 'Home Assistant 怎么接入'],
    issues: [
      {
        symptom: '状态一直不在线',
        steps: ['在浏览器中打开 Home Assistant 地址确认可访问', '检查令牌是否有效', '修改后重启桥接'],
        verify: 'MCP 工具状态显示在线，岚宝能控制设备',
      },
    ],
    limits: '需自行配置和验证，岚咏不保证所有 Home Assistant 版本可用。',
  },
];

export function guideById(id: string): Guide | undefined {
  return GUIDES.find((g) => g.id === id);
}

// Guides whose whole text contains the query (locale lower case).
export function searchGuides(guides: Guide[], query: string): Guide[] {
  const q = query.trim().toLocaleLowerCase();
  if (!q) return guides;
  return guides.filter((g) => JSON.stringify(g).toLocaleLowerCase().includes(q));
}
