import { useEffect, useState } from 'react';
import type { Origin, SettingSpec, SettingValue } from '../clients/types';
import { describeFallback, isNumberKind, originLabels, takesLines } from './lists';

export interface SettingRowProps {
  spec: SettingSpec;
  value: SettingValue | undefined;
  origin: Origin;
  own: boolean;
  fallback: SettingValue | undefined;
  /** Bumps each time a fresh read of the scope arrives, so fields drop their drafts for the stored value. */
  version: number;
  /** False while a change is newer than the view: a field then keeps its draft until the next view. */
  viewIsCurrent: () => boolean;
  onWrite: (key: string, value: SettingValue) => void;
}

const asText = (v: SettingValue | undefined) => (v === null || v === undefined ? '' : String(v));

/** Lines a multi-line field shows before it scrolls. */
const FIELD_LINES = 3;

/**
 * A text or number field that shows what the user types until the scope is read again; each read
 * that arrives already holds every change sent before it.
 */
function DraftField({ value, version, viewIsCurrent, number, lines = false, step, placeholder, label, onChange }: {
  value: SettingValue | undefined;
  version: number;
  viewIsCurrent: () => boolean;
  number: boolean;
  /** Several lines: Enter starts a new line, which the value keeps. */
  lines?: boolean;
  step?: string;
  placeholder?: string;
  label: string;
  onChange: (text: string) => void;
}) {
  const [draft, setDraft] = useState(asText(value));
  // A keystroke can land between a view's arrival and this effect; its draft then stands.
  useEffect(() => {
    if (viewIsCurrent()) setDraft(asText(value));
  }, [value, version, viewIsCurrent]);
  const change = (text: string) => {
    setDraft(text);
    onChange(text);
  };
  if (lines) {
    return (
      <textarea
        className="pw mono lines"
        rows={FIELD_LINES}
        dir="auto"
        aria-label={label}
        placeholder={placeholder}
        spellCheck={false}
        value={draft}
        onChange={(e) => change(e.target.value)}
      />
    );
  }
  return (
    <input
      className={number ? 'pw mono num' : 'pw mono'}
      type={number ? 'number' : 'text'}
      // A forward, a host or a path reads left to right on an Arabic page too; an Arabic title right to left.
      dir="auto"
      step={step}
      aria-label={label}
      placeholder={placeholder}
      value={draft}
      onChange={(e) => change(e.target.value)}
    />
  );
}

function Control({ spec, value, version, viewIsCurrent, onWrite }: SettingRowProps) {
  if (spec.kind === 'bool') {
    return <input type="checkbox" aria-label={spec.label} checked={value === true} onChange={(e) => onWrite(spec.key, e.target.checked)} />;
  }
  if (spec.choices.length > 0) {
    const current = asText(value);
    return (
      <select className="pw" aria-label={spec.label} value={current} onChange={(e) => onWrite(spec.key, e.target.value)}>
        {!spec.choices.includes(current) && <option value={current}>{current}</option>}
        {spec.choices.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
    );
  }
  if (isNumberKind(spec.kind)) {
    return (
      <DraftField
        value={value}
        version={version}
        viewIsCurrent={viewIsCurrent}
        number
        step={spec.kind.startsWith('f') ? 'any' : '1'}
        label={spec.label}
        onChange={(text) => {
          const n = Number(text);
          if (text.trim() !== '' && Number.isFinite(n)) onWrite(spec.key, n);
        }}
      />
    );
  }
  const optional = spec.kind === 'optional_text';
  return (
    <DraftField
      value={value}
      version={version}
      viewIsCurrent={viewIsCurrent}
      number={false}
      lines={takesLines(spec)}
      label={spec.label}
      placeholder={optional ? 'not set' : undefined}
      onChange={(text) => onWrite(spec.key, optional && text === '' ? null : text)}
    />
  );
}

/** One setting: its label, where its value comes from, the control and the reset button. */
export function SettingRow(props: SettingRowProps) {
  const { spec, origin, own, fallback, onWrite } = props;
  return (
    <div className={`setrow${own ? ' own' : ''}${spec.planned ? ' planned' : ''}`} data-key={spec.key}>
      <div className="setlabel">
        <div>
          {spec.label}
          <span className={`origin ${origin}`}>{originLabels[origin] ?? origin}</span>
          {spec.planned && (
            <span className="origin planned" title="Stored and inherited, but nothing acts on it yet">
              not wired yet
            </span>
          )}
        </div>
        {spec.help && <div className="sethelp">{spec.help}</div>}
      </div>
      <div className="setctl">
        <Control {...props} />
        <button
          type="button"
          className="rowbtn reset"
          disabled={!own}
          title={own ? `Reset to ${describeFallback(fallback)}` : 'Already inherited — nothing to reset'}
          aria-label={`Reset ${spec.label}`}
          onClick={() => onWrite(spec.key, null)}
        >
          ↺
        </button>
      </div>
    </div>
  );
}
