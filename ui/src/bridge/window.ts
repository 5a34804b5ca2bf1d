import { listen, type Unlisten } from './event';

export interface Position {
  x: number;
  y: number;
}

/** Files dragged over the window from the desktop. */
export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: Position }
  | { type: 'over'; position: Position }
  | { type: 'drop'; paths: string[]; position: Position }
  | { type: 'leave' };

export const DRAG_DROP_EVENT = 'vrlq:drag-drop';

export interface AppWindow {
  onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
}

export function getCurrentWindow(): AppWindow {
  return {
    onDragDropEvent: (handler) => listen<DragDropEvent>(DRAG_DROP_EVENT, handler),
  };
}
