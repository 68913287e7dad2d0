// Tiny element builders. Text always goes through textContent: names, topics
// and error texts come from outside and are never markup.

type Child = Node | string | null | undefined | false;

export interface Props {
  id?: string;
  className?: string;
  text?: string;
  title?: string;
  attrs?: Record<string, string>;
  onClick?: () => void;
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props.id) node.id = props.id;
  if (props.className) node.className = props.className;
  if (props.title) node.title = props.title;
  for (const [name, value] of Object.entries(props.attrs ?? {})) node.setAttribute(name, value);
  if (props.text !== undefined) node.textContent = props.text;
  if (props.onClick) node.addEventListener('click', props.onClick);
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child);
  }
  return node;
}

export function button(label: string, props: Props & { kind?: 'primary' | 'danger' | 'ghost' } = {}): HTMLButtonElement {
  const classes = ['button', props.kind ? `button-${props.kind}` : '', props.className ?? ''].filter(Boolean);
  const node = h('button', { ...props, className: classes.join(' '), text: label });
  node.type = 'button';
  return node;
}

// A definition list of label → value rows; an empty value shows as "—".
export function details(rows: Array<[string, string | null | undefined, string?]>, id?: string): HTMLDListElement {
  const list = h('dl', { id, className: 'details' });
  for (const [label, value, valueClass] of rows) {
    list.append(h('dt', { text: label }), h('dd', { className: valueClass, text: value ? value : '—' }));
  }
  return list;
}
