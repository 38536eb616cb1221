// The document command library of the 文档编辑 preset: Word shortcuts and the layout fixes
// people ask for most, searchable on the catalog card.

export interface DocumentCommand {
  id: string;
  name: string;
  category: string;
  keys: string;
  description: string;
  kind: 'shortcut' | 'workflow';
}

type Row = [string, string, string, string];

const SHORTCUTS: [string, Row[]][] = [
  ['编辑', [
    ['undo', '撤销', 'Ctrl+Z', '撤销上一步操作'],
    ['redo', '恢复', 'Ctrl+Y', '恢复刚撤销的操作，或重复上一步'],
    ['copy', '复制', 'Ctrl+C', '复制所选内容'],
    ['cut', '剪切', 'Ctrl+X', '剪切所选内容'],
    ['paste', '粘贴', 'Ctrl+V', '粘贴剪贴板内容'],
    ['paste-plain', '只粘贴文本', 'Ctrl+Shift+V', '粘贴时只保留文字，去掉原来的格式'],
    ['find', '查找', 'Ctrl+F', '在导航窗格中查找文字'],
    ['replace', '替换', 'Ctrl+H', '打开查找和替换'],
  ]],
  ['选择', [
    ['select-all', '全选', 'Ctrl+A', '选中整篇文档'],
    ['select-word-right', '向右选一个词', 'Ctrl+Shift+→', '从光标处向右扩展选择一个词'],
    ['select-to-line-end', '选到行尾', 'Shift+End', '从光标处选到本行末尾'],
    ['select-to-doc-end', '选到文末', 'Ctrl+Shift+End', '从光标处选到文档末尾'],
    ['extend-selection', '扩展选择', 'F8', '连续按扩大选择范围：词、句、段、全文'],
  ]],
  ['导航', [
    ['doc-start', '跳到文首', 'Ctrl+Home', '光标移到文档开头'],
    ['doc-end', '跳到文末', 'Ctrl+End', '光标移到文档末尾'],
    ['go-to', '定位', 'Ctrl+G', '按页码、节或书签跳转'],
    ['prev-edit', '返回上次编辑处', 'Shift+F5', '回到最近编辑过的位置'],
  ]],
  ['文件', [
    ['new', '新建文档', 'Ctrl+N', '新建空白文档'],
    ['open', '打开', 'Ctrl+O', '打开文档'],
    ['save', '保存', 'Ctrl+S', '保存当前文档'],
    ['save-as', '另存为', 'F12', '以新的名字或格式保存'],
    ['print', '打印', 'Ctrl+P', '打开打印预览与设置'],
    ['close', '关闭文档', 'Ctrl+W', '关闭当前文档窗口'],
  ]],
  ['换行分页', [
    ['page-break', '另起一页', 'Ctrl+Enter', '插入分页符，后面的内容从新的一页开始'],
    ['line-break', '段内换行', 'Shift+Enter', '换行但不开始新段落'],
    ['column-break', '分栏符', 'Ctrl+Shift+Enter', '后面的内容从下一栏开始'],
    ['nonbreaking-space', '不间断空格', 'Ctrl+Shift+Space', '两侧文字不会被拆到两行'],
  ]],
  ['文字', [
    ['bold', '加粗', 'Ctrl+B', '所选文字加粗'],
    ['italic', '倾斜', 'Ctrl+I', '所选文字倾斜'],
    ['underline', '下划线', 'Ctrl+U', '所选文字加下划线'],
    ['font-bigger', '增大字号', 'Ctrl+Shift+>', '所选文字字号增大一级'],
    ['font-smaller', '减小字号', 'Ctrl+Shift+<', '所选文字字号减小一级'],
    ['subscript', '下标', 'Ctrl+=', '所选文字设为下标'],
    ['superscript', '上标', 'Ctrl+Shift+=', '所选文字设为上标'],
    ['clear-char-format', '清除文字格式', 'Ctrl+Space', '去掉手动设置的文字格式'],
  ]],
  ['段落', [
    ['align-left', '左对齐', 'Ctrl+L', '段落左对齐'],
    ['align-center', '居中', 'Ctrl+E', '段落居中'],
    ['align-right', '右对齐', 'Ctrl+R', '段落右对齐'],
    ['justify', '两端对齐', 'Ctrl+J', '段落两端对齐'],
    ['line-single', '单倍行距', 'Ctrl+1', '段落设为单倍行距'],
    ['line-onehalf', '1.5倍行距', 'Ctrl+5', '段落设为 1.5 倍行距'],
    ['line-double', '双倍行距', 'Ctrl+2', '段落设为双倍行距'],
  ]],
  ['样式', [
    ['heading-1', '一级标题', 'Ctrl+Alt+1', '段落套用“标题 1”样式'],
    ['heading-2', '二级标题', 'Ctrl+Alt+2', '段落套用“标题 2”样式'],
    ['heading-3', '三级标题', 'Ctrl+Alt+3', '段落套用“标题 3”样式'],
    ['normal-style', '正文样式', 'Ctrl+Shift+N', '段落恢复为“正文”样式'],
    ['styles-pane', '样式窗格', 'Ctrl+Alt+Shift+S', '打开样式窗格'],
  ]],
  ['审阅', [
    ['track-changes', '修订模式', 'Ctrl+Shift+E', '开启或关闭修订'],
    ['new-comment', '插入批注', 'Ctrl+Alt+M', '为所选内容添加批注'],
    ['spelling', '拼写和语法检查', 'F7', '检查拼写和语法'],
    ['word-count', '字数统计', 'Ctrl+Shift+G', '查看字数、段落数和页数'],
  ]],
  ['表格', [
    ['table-next-cell', '下一个单元格', 'Tab', '在表格中移到下一个单元格，末格再按会新增一行'],
    ['table-prev-cell', '上一个单元格', 'Shift+Tab', '在表格中移到上一个单元格'],
    ['table-row-up', '整行上移', 'Alt+Shift+↑', '把光标所在行向上移动'],
  ]],
];

const WORKFLOWS: Row[] = [
  ['blank-page', '删除空白页', '显示编辑标记（Ctrl+Shift+8）', '打开编辑标记，找到空白页上的段落标记或分页符，选中后按 Delete 删除。'],
  ['char-spacing', '精确调整字间距', '字体 › 高级 › 间距', '选中文字，打开字体对话框（Ctrl+D）的“高级”页，把间距设为加宽或紧缩并填写磅值。'],
  ['line-spacing', '精确调整行间距', '段落 › 行距 › 固定值', '在段落对话框里把行距设为“固定值”并填写磅值，行与行的距离就不再随字号变化。'],
  ['paragraph-spacing', '段前段后距离', '段落 › 间距 › 段前／段后', '在段落对话框里分别填写段前和段后的行数或磅值；取消“如果定义了文档网格则对齐到网格”可让数值准确生效。'],
  ['table-trailing-page', '表格后多出空白页', '段落标记 › 行距 1 磅', '表格后总有一个段落标记；把它的行距设为固定值 1 磅、字号设为 1，空白页即消失。'],
  ['section-break-page', '分节符导致的空白页', '布局 › 分隔符 › 连续', '打开编辑标记找到“分节符（下一页）”，改为“连续”分节符，或在不需要时删除它。'],
];

export const DOCUMENT_COMMANDS: DocumentCommand[] = [
  ...SHORTCUTS.flatMap(([category, rows]) =>
    rows.map(([id, name, keys, description]): DocumentCommand => ({ id, name, category, keys, description, kind: 'shortcut' })),
  ),
  ...WORKFLOWS.map(([id, name, keys, description]): DocumentCommand => ({ id, name, category: '排版诊断', keys, description, kind: 'workflow' })),
];

export function searchCommands(query: string, list: DocumentCommand[] = DOCUMENT_COMMANDS): DocumentCommand[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((c) => [c.name, c.category, c.keys, c.description].some((t) => t.toLowerCase().includes(q)));
}
