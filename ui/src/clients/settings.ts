import { call } from '../bridge';
import type { Look, Scope, SettingsApi, SettingsSchema, SettingsView, SettingValue } from './types';

export class SettingsClient implements SettingsApi {
  schema = () => call<SettingsSchema>('settings_schema');
  read = (scope: Scope) => call<SettingsView>('settings_read', { scope });
  write = (scope: Scope, key: string, value: SettingValue) => call<void>('settings_write', { scope, key, value });
  resetAll = (scope: Scope) => call<number>('settings_reset_all', { scope });
  appearance = (scope: Scope) => call<Look>('appearance_get', { scope });
}
