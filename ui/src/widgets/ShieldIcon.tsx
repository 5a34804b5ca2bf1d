/** The mark of Administrator rights, drawn in the colour of the text around it. */
export function ShieldIcon({ size = 12 }: { size?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
      style={{ display: 'block', flex: 'none' }}
    >
      <path
        d="M8 1.2 L2.6 3.4 V7.5 C2.6 10.8 5 13.3 8 14.5 C11 13.3 13.4 10.8 13.4 7.5 V3.4 Z"
        fill="currentColor"
        fillOpacity={0.18}
        stroke="currentColor"
        strokeWidth={1.3}
        strokeLinejoin="round"
      />
      <path
        d="M5.6 8.1 L7.2 9.7 L10.4 6.3"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.4}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
